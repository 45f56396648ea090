"""Models for every method but background replacement. Their outputs are exact in floats."""

import numpy as np

from onnx_fixture import Model


def numbered(name, images=(), arrays=(), outputs=()):
    """Element j of output number k (from 1) is 1000 k + j + s; that output has k + 1 elements.
    s is the red value of an image's first pixel, or the sum of n times the first value of array
    number n."""
    model = Model()
    terms = [model.dense(model.input(image, "image", [1, 3, 2, 2]), np.eye(1, 12))
             for image in images]
    terms += [model.dense(model.input(array, "array", [1, 4]), n * np.eye(1, 4))
              for n, array in enumerate(arrays, 1)]
    total = terms[0]
    for term in terms[1:]:
        total = model.op("Add", total, term)
    for k, output in enumerate(outputs, 1):
        values = model.dense(total, np.ones([k + 1, 1]), 1000 * k + np.arange(k + 1))
        model.output(output, "array", [1, k + 1], values)
    model.save(name)


def lip_sync(name, c_size):
    """h_out = h + v, c_out = 2 c + 1 and bs = (h[671], c[0]), with v the first viseme."""
    model = Model()
    viseme = model.input("viseme", "array", [1, 15])
    h, c = (model.input(state, "array", [1, 672]) for state in "hc")
    model.output("h_out", "array", [1, 672],
                 model.op("Add", h, model.dense(viseme, np.tile(np.eye(1, 15), [672, 1]))))
    model.output("c_out", "array", [1, c_size],
                 model.dense(c, 2 * np.eye(c_size, 672), np.ones(c_size)))
    model.output("bs", "array", [1, 2], model.op("Concat", model.dense(h, np.eye(1, 672, 671)),
                                                 model.dense(c, np.eye(1, 672)), axis=1))
    model.save(name)


def upscaler(name, height, width, offset, factor=3, kind="image8"):
    """Each input pixel, plus the offset, fills a block of factor x factor."""
    model = Model()
    image = model.input("input1", "image", [1, 1, height, width])
    blocks = model.op("ConvTranspose", image, np.ones([1, 1, factor, factor]), [offset],
                      kernel_shape=[factor, factor], strides=[factor, factor])
    model.output("output", kind, [1, 1, factor * height, factor * width], blocks)
    model.save(name)


numbered("flm", ["input_1"], outputs=["landmark", "conf", "embedding", "pose", "vis"])
numbered("gesture_cls", ["input"], outputs=["output"])
numbered("hd", ["inputs"], outputs=["scores", "bboxes", "objectness"])
numbered("hd_without_bboxes", ["inputs"], outputs=["scores", "objectness"])
numbered("hlm", ["inputs"], outputs=["coords", "score"])
numbered("hlm_without_score", ["inputs"], outputs=["coords"])
lip_sync("lip_sync", 672)
lip_sync("lip_sync_short_state", 671)

numbered("fr_feature", arrays=["input"], outputs=["feature", "intermediate_feature", "norm"])
numbered("tarnosh", ["input"], outputs=["shoulder_params"])
numbered("tarnosp", ["input"], outputs=["pose_params", "shape_params", "cam"])
numbered("tarnoex", ["input"],
         outputs=["expression_params", "eyelid_params", "jaw_params", "eyepose_params"])
numbered("tarnofm",
         arrays=["betas", "rot_mats", "eyelid_params_r", "eyelid_params_l", "J_neutral", "v_scale"],
         outputs=["verts", "J_transformed", "A", "verts_fp32"])
numbered("tarnosr", arrays=["input"], outputs=["output"])
upscaler("sr_180p", 180, 320, 1)
upscaler("sr_270p", 270, 480, 2)
upscaler("sr_360p", 360, 640, 3)
upscaler("sr_180p_doubling", 180, 320, 1, factor=2)
upscaler("sr_180p_floats", 180, 320, 1, kind="array")
