// The compiled models: their table, and the search for their files.
#include <algorithm>
#include <string>

#include "base/names.h"
#include "models/model_zoo.h"
#include "store/model_container.h"
#include "store/model_files.h"
#include "store/model_problems.h"

namespace ns_qim {
namespace {

constexpr uint32_t kCpuOnly = 0;
constexpr uint32_t kCpuAndGpu = 1;
constexpr uint32_t kAllUnits = 2;

// The version is the lowest one accepted. An empty version means that the model is taken from the
// resources folder without a search.
struct CoreMlModelRow {
  ModelId id;
  const char* name;
  const char* version;
  uint32_t computeUnits = kAllUnits;
  bool pixelBufferOutputs = false;
};

// Versions are compared as text, so they keep one shape, three digits, a dot and eight digits. A
// two-digit "99." would sort above "101." and win over a newer model. An id should occur once, as
// the look-up stops at the first match.
constexpr CoreMlModelRow kCoreMlModels[] = {
    {PORTRAIT_SEGMENTATION_BASIC_BASE_MODEL, "bgr_mac_basic", "109.20240828"},
    {PORTRAIT_SEGMENTATION_STANDARD_BASE_MODEL, "bgr_mac", "101.20240610"},
    {PORTRAIT_SEGMENTATION_STANDARD_AFFINE_MODEL, "afn_mac", "102.20240610"},
    {PORTRAIT_SEGMENTATION_PREMIUM_BASE_MODEL, "bgr_mac_premium", "113.20240911"},
    {PORTRAIT_SEGMENTATION_PREMIUM_AFFINE_MODEL, "afn_mac_premium", "114.20240911"},
    {PORTRAIT_SEGMENTATION_ULTIMATE_BASE_MODEL, "bgr_mac_ultimate", "128.00000000"},
    {PORTRAIT_SEGMENTATION_ULTIMATE_AFFINE_MODEL, "afn_mac_ultimate", "129.00000000"},
    {PORTRAIT_SEGMENTATION_SUPREME_BASE_MODEL, "bgr_mac_supreme", "134.00000000"},
    {PORTRAIT_SEGMENTATION_SUPREME_AFFINE_MODEL, "afn_mac_supreme", "135.00000000"},
    {PORTRAIT_SEGMENTATION_HORI_BASE_MODEL, "bgr_iOS_hori", ""},
    {PORTRAIT_SEGMENTATION_VERT_BASE_MODEL, "bgr_iOS_vert", ""},
    {PORTRAIT_SEGMENTATION_HORI_AFFINE_MODEL, "afn_iOS_hori", ""},
    {PORTRAIT_SEGMENTATION_VERT_AFFINE_MODEL, "afn_iOS_vert", ""},
    {PORTRAIT_SEGMENTATION_SUPREME_HORI_BASE_MODEL, "bgr_iOS_hori_supreme", "143.00000000"},
    {PORTRAIT_SEGMENTATION_SUPREME_VERT_BASE_MODEL, "bgr_iOS_vert_supreme", "144.00000000"},
    {PORTRAIT_SEGMENTATION_SUPREME_HORI_AFFINE_MODEL, "afn_iOS_hori_supreme", "145.00000000"},
    {PORTRAIT_SEGMENTATION_SUPREME_VERT_AFFINE_MODEL, "afn_iOS_vert_supreme", "146.00000000"},
    {FACE_LANDMARK_MODEL, "flm", ""},
    {LIP_SYNC_MODEL, "lip_sync", "", kCpuOnly},
    {FACEATTRIB_BEARD_MODEL, "avatar_beardall", ""},
    {FACEATTRIB_GLASSES_MODEL, "avatar_glassesall", ""},
    {FACEATTRIB_MODELNET_MODEL, "modelNet", ""},
    {HAIR_SEGMENTATION_MODEL, "hair_seg", ""},
    {HAND_DETECTION_MODEL, "hd", ""},
    {HAND_LANDMARK_MODEL, "hlm", ""},
    {GESTURE_CLASSIFICATION_MODEL, "gesture_cls", ""},
    {PORTRAIT_DETECTION_MODEL, "gamry_model", ""},
    {PORTRAIT_HEAD_DETECTION_MODEL, "gamry_head_model", ""},
    {PORTRAIT_FACE_DETECTION_ULTIMATE_MODEL, "gamry_face_ultimate_model", ""},
    {REID_ENCODER_MODEL, "reid_encoder_model", ""},
    {FACE_RECOGNITION_LANDMARK_MODEL, "gy_face_landmark", ""},
    {FACE_RECOGNITION_FEATURE_MODEL, "fr_feature", "120.20251010"},
    {VIDEO_SITTER_LANDMARK_MODEL, "sitter_landmark_model", ""},
    {POSE_LANDMARK_MODEL, "plm", ""},
    {SUPER_RESOLUTION_180P_MODEL, "sr_180p", ""},
    {SUPER_RESOLUTION_270P_MODEL, "sr_270p", ""},
    {SUPER_RESOLUTION_360P_MODEL, "sr_360p", ""},
    {MODEL_3DGSAvatar_SmirkShoulderEncoder, "tarnosh", "142.20251120"},
    {MODEL_3DGSAvatar_SmirkShapePoseEncoder, "tarnosp", "141.20251120"},
    {MODEL_3DGSAvatar_SmirkExpressionEncoder, "tarnoex", "140.20251120"},
    {MODEL_3DGSAvatar_FLAMELBS, "tarnofm", "139.20251120", kCpuAndGpu, true},
    {MODEL_3DGSAvatar_SR, "tarnosr", "138.20251120", kCpuAndGpu},
};

// The newer of the bundled and the downloaded model, among those that are new enough; the bundled
// one on a tie; the empty text when there is none. Each folder that fails goes into `tried`.
std::string FindCompiledModel(const CoreMlModelInfo& record, TriedPaths& tried) {
  const std::string bundledFolder = GetResourcesFolder() + "/" + record.name + "/";
  // Nothing is checked here: for "flm" the path is flm/flm.mlmodelc under the resources folder,
  // and a missing file shows only when the container is read.
  if (record.version.empty()) return bundledFolder + record.name + ".mlmodelc";

  // Starting from the empty text lets any version that is found win the first comparison. The
  // bundled folder is visited first and the comparison is strict, so an equal download does not
  // replace it. With 101.20240610 bundled and 102.20240610 downloaded, the download is taken.
  std::string bestPath;
  std::string bestVersion;
  for (std::string folder : {bundledFolder, std::string()}) {  // Empty names the download folder.
    std::string path;
    std::string version;
    const ErrorCode result = FindModelFileInDir(ModelFileType::CORE_ML, folder, record.name,
                                                record.version, path, version);
    if (Failed(result)) {
      // A failure in one folder does not end the search, because the other may still hold a usable
      // model.
      tried.push_back({folder, LookupProblem(result, folder, version, record.version)});
    } else if (version > bestVersion) {
      bestPath = path;
      bestVersion = version;
    }
  }
  return bestPath;
}

// A view, not a copy: it is valid only while the vector lives and is not resized, so it is made
// after the bytes have been read.
TensorDesc BlobOver(std::vector<uint8_t>& bytes) {
  return {TensorType::U8, bytes.data(), static_cast<uint32_t>(bytes.size())};
}

}  // namespace

// The result of the load is not returned. After a failure the record still has its name, version
// and options, but the load has set no path and no blobs, and lastTried tells why. An unknown id
// gives a default record and leaves lastTried alone.
CoreMlModelInfo ModelZoo::GetCoreMlModelInfo(int32_t modelId) {
  CoreMlModelInfo record;
  const auto* row = std::ranges::find(kCoreMlModels, modelId, &CoreMlModelRow::id);
  if (row == std::end(kCoreMlModels)) return record;

  // The name and version go in before the load, which builds its cache keys and its search from
  // them.
  record.name = row->name;
  record.version = row->version;
  record.computeUnits = row->computeUnits;
  record.pixelBufferOutputs = row->pixelBufferOutputs;
  LoadCoreMlModelFiles(record);
  return record;
}

ErrorCode ModelZoo::LoadCoreMlModelFiles(CoreMlModelInfo& record) {
  // The cache owns the bytes and the record only points at them, so the entries must outlive every
  // use of the record. For "flm" the keys are flm____bin1 and flm____bin2. Both references are
  // held at once, so adding the second entry must not move the first.
  std::vector<uint8_t>& net = caches.byteCache[record.name + "____bin1"];
  std::vector<uint8_t>& shape = caches.byteCache[record.name + "____bin2"];
  // A second load of the same model finds the old entries and refills them, which means that blobs
  // from an earlier record of that model must no longer be in use.
  net.clear();
  shape.clear();

  // Keeps the list to the latest load, so a later message does not mix in the folders of another
  // model.
  lastTried.clear();
  const std::string path = FindCompiledModel(record, lastTried);
  // Called even when the search found nothing; the code it gives for the empty path is then what
  // the caller receives.
  const ErrorCode result = ReadModelContainer(ModelFileType::CORE_ML, path, net, shape);
  if (Failed(result)) {
    // Without a path, the folders that were searched are in the list already.
    const std::string file = path + "/net.bin";
    if (!path.empty()) lastTried.push_back({file, FileProblem(result, file)});
    return result;
  }

  record.modelPath = path;
  // Both blobs view the same bytes, so a change through one shows in the other.
  record.netBlob = record.milBlob = BlobOver(net);
  record.shapeBlob = BlobOver(shape);
  return result;
}

}  // namespace ns_qim
