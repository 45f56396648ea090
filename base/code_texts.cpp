/*
 * Puts result codes into words for log lines. CodeText looks a code up in a constant table,
 * HexCode prints its 32 bits, and CodeWithText joins the two or falls back to the bare number.
 * Several codes share one text, as 0xFF6DFFBA and 0xFFC8FFBA do, so only the number tells which
 * check failed. The functions keep no state and can be called from several threads at once.
 */
#include "base/code_texts.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace ns_qim {
namespace {

// The code is unsigned so that a literal such as 0xFFD9FFF6 can stand here as it is logged. A
// search has to cast an ErrorCode to the same type first.
struct CodeRow {
  uint32_t code;
  const char* text;
};

// Each code is defined beside the check that returns it; search the sources for its value.
constexpr CodeRow kTexts[] = {
    // Loading a model's holder and its networks.
    {0xFFD9FFF6, "no network could be made for the model"},
    {0xDFEFFFF6, "the load threw, as when memory ran out"},
    {0xFF15FFBF, "the zoo made no holder for the model"},
    {0xFFE5FFBF, "the network was made without a model path"},
    {0xFFC0FF00, "the runtime refused the model"},
    {0xFFB3FFBF, "the runtime gave no model"},
    {0xFFB9FFF6, "the runtime threw while loading"},
    {0xFE8EFFDE, "the network has no session"},
    {0xFE78FF00, "the network is busy"},
    {0xFE72FF00, "an earlier load of the network failed"},
    {0xFFD3FEFD, "the compiled model's folder went away"},
    {0xFF54FEFC, "a folder in the data folder cannot be made"},
    {0xFF3EFEFC, "the compiled model cannot be copied into the data folder"},
    {0xFF91FEFD, "a file in the data folder cannot be opened for writing"},
    {0xFF8AFEFB, "a file in the data folder was written short"},
    {0xFC48FFDE, "the network has no session"},
    {0xFC1AFF00, "the network is busy"},
    {0xFC15FF00, "an earlier load of the network failed"},
    {0xFC30FF00, "the engine cannot build a layer of the graph"},
    {0xFC2AFF00, "the engine cannot execute a layer of the graph"},
    {0xFC24FF00, "the weights do not fit the graph"},
    {0xFFD7FFFF, "the graph's inputs cannot be set up"},
    {0xFFD6FFFF, "the graph's outputs cannot be set up"},
    // Finding and reading model files.
    {0xF007FFBA, "no folder was named"},
    {0xEFE5FEFC, "the folder is missing or cannot be read"},
    {0xEFB8FF00, "unknown model file type"},
    {0xEF80FF00, "unknown model file type"},
    {0xEFB1FFC0, "missing: no model file in the folder"},
    {0xEF79FFC0, "missing: no model file in the folder"},
    {0xEFA4FFC0, "the first model file's name holds no version"},
    {0xEF6DFFC0, "the first model file's name holds no version"},
    {0xEF9EFFC0, "the first model file's version is below the model's minimum"},
    {0xEF67FFC0, "the first model file's version is below the model's minimum"},
    {0xEF54FEFC, "missing, empty or over 50 MiB"},
    {0xEF4BFEFC, "unreadable: it cannot be opened"},
    {0xEF40FEFC, "unreadable: reading it failed"},
    {0xEF24FF00, "truncated: shorter than a container's name"},
    {0xEF17FF00, "not a type of container that can be read"},
    {0xEF12FF00, "damaged header: it does not begin with the container's name"},
    {0xEF0CFF00, "truncated: the header ends inside the section lengths"},
    {0xEF07FF00, "truncated: the header ends inside the library version"},
    {0xEEFFFF00, "truncated: the header ends inside the byte table"},
    {0xEEF9FF00, "truncated: section 1 runs past the end of the file"},
    {0xEEEEFF00, "truncated: section 2 runs past the end of the file"},
    {0xEEDAFF00, "the library's version text is malformed"},
    {0xEEBFFF00, "the model needs a newer library"},
    // Binding.
    {0xFEFBFFBF, "the frame item or its pointer is null"},
    {0xFEF3FFBF, "the frame's planes[0] is null"},
    {0xFEE5FFBF, "the tensor item or its pointer is null"},
    {0xFEDDFFBF, "the tensor's data is null"},
    {0xFECFFFBF, "the item or its pointer is null"},
    {0xFEB7FFBD, "the method takes exactly one item for each position"},
    {0xFBC9FFBA, "more items than the method has positions"},
    {0xFF6DFFBA, "more items than the method has positions"},
    {0xFFC8FFBA, "more items than the method has positions"},
    {0xFFCCFFBA, "more items than the method has positions"},
    {0xFFCEFFBA, "more items than the method has positions"},
    {0xFFBBFFBA, "more items than the method has positions"},
    {0xFF36FFBA, "more items than the method has positions"},
    {0xFFB8FFBD, "the element counts differ"},
};

}  // namespace

// The view points into a string literal and stays valid for the life of the program. For a code
// without a row the view is empty and its data pointer is null, so test it with empty() and do not
// hand data() to a C function.
std::string_view CodeText(ErrorCode code) {
  // The scan is linear, so rows may be added in any order. If a code were entered twice, the first
  // row would win.
  const auto* row = std::ranges::find(kTexts, static_cast<uint32_t>(code), &CodeRow::code);
  return row == std::end(kTexts) ? std::string_view() : row->text;
}

std::string HexCode(ErrorCode code) {
  // The prefix, eight digits and the terminator need 11 bytes, so the text cannot be cut. Short
  // values are padded with zeros: 0x1A becomes "0x0000001A".
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08" PRIX32, static_cast<uint32_t>(code));
  return hex;
}

std::string CodeWithText(ErrorCode code) {
  const std::string_view text = CodeText(code);
  // Success has no row either, so a zero code comes out as "0x00000000" with no brackets after it.
  if (text.empty()) return HexCode(code);
  return HexCode(code) + " (" + std::string(text) + ")";
}

}  // namespace ns_qim
