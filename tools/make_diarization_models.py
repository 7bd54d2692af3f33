#!/usr/bin/env python3
"""Writes two tiny ONNX models that sherpa-onnx's speaker diarization accepts, for tests.

Segmentation: cuts the 10 s window into 20 ms frames; a quiet frame is silence, a loud frame with
few zero crossings is speaker 1 and a loud frame with many is speaker 2 (so a low and a high
tone are two "voices"). Embedding: the time-averaged filter-bank minus its mean across bins,
which tells the two tones apart.

usage: make_diarization_models.py OUT_DIR [good|no-num-classes|no-framework]
  good            both models with all the metadata the library needs
  no-num-classes  the segmentation model lacks "num_classes" (the library exits the process)
  no-framework    the embedding model lacks "framework" (the library crashes)
Writes OUT_DIR/sherpa-onnx-pyannote-segmentation-3-0/model.onnx and
OUT_DIR/cam++_voxceleb_common.onnx.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLE_RATE = 16000
WINDOW = 10 * SAMPLE_RATE
FRAME = 320  # 20 ms
FRAMES = WINDOW // FRAME
CLASSES = 7  # silence, 3 single speakers, 3 pairs


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def with_metadata(model, entries):
    for key, value in entries.items():
        prop = model.metadata_props.add()
        prop.key = key
        prop.value = str(value)
    return model


def finish(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def segmentation_model(drop):
    n = helper.make_node
    nodes = [
        n("Reshape", ["x", "frame_shape"], ["frames"]),
        n("Mul", ["frames", "frames"], ["squared"]),
        n("ReduceMean", ["squared"], ["energy"], axes=[1], keepdims=1),
        n("Greater", ["energy", "energy_threshold"], ["loud_b"]),
        n("Cast", ["loud_b"], ["loud"], to=TensorProto.FLOAT),
        n("Less", ["frames", "zero"], ["negative_b"]),
        n("Cast", ["negative_b"], ["negative"], to=TensorProto.FLOAT),
        n("Slice", ["negative", "one", "frame_end", "axis1"], ["later"]),
        n("Slice", ["negative", "zero_i", "frame_last", "axis1"], ["earlier"]),
        n("Sub", ["later", "earlier"], ["change"]),
        n("Mul", ["change", "change"], ["change_sq"]),
        n("ReduceMean", ["change_sq"], ["crossings"], axes=[1], keepdims=1),
        n("Greater", ["crossings", "crossing_threshold"], ["high_b"]),
        n("Cast", ["high_b"], ["high"], to=TensorProto.FLOAT),
        n("Sub", ["one_f", "loud"], ["silence"]),
        n("Sub", ["one_f", "high"], ["low"]),
        n("Mul", ["loud", "low"], ["speaker1"]),
        n("Mul", ["loud", "high"], ["speaker2"]),
        n("Mul", ["loud", "zero"], ["nobody"]),
        n("Concat", ["silence", "speaker1", "speaker2", "nobody", "nobody", "nobody", "nobody"], ["scores"], axis=1),
        n("Reshape", ["scores", "out_shape"], ["y"]),
    ]
    inits = [
        const("frame_shape", [FRAMES, FRAME], np.int64),
        const("axis1", [1], np.int64),
        const("energy_threshold", [1e-3]),
        const("zero", [0.0]),
        const("one_f", [1.0]),
        const("one", [1], np.int64),
        const("zero_i", [0], np.int64),
        const("frame_end", [FRAME], np.int64),
        const("frame_last", [FRAME - 1], np.int64),
        const("crossing_threshold", [0.05]),
        const("out_shape", [1, FRAMES, CLASSES], np.int64),
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, WINDOW])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, FRAMES, CLASSES])],
        inits)
    meta = {
        "sample_rate": SAMPLE_RATE, "window_size": WINDOW, "receptive_field_size": FRAME,
        "receptive_field_shift": FRAME, "num_speakers": 3, "powerset_max_classes": 2, "num_classes": CLASSES,
    }
    meta.pop(drop, None)
    return with_metadata(finish(graph), meta)


def embedding_model(drop):
    n = helper.make_node
    nodes = [
        n("ReduceMean", ["x"], ["average"], axes=[1], keepdims=0),
        n("ReduceMean", ["average"], ["level"], axes=[1], keepdims=1),
        n("Sub", ["average", "level"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 80])],
        [])
    meta = {"framework": "wespeaker", "output_dim": 80, "sample_rate": SAMPLE_RATE,
            "normalize_samples": 1, "language": "English"}
    meta.pop(drop, None)
    return with_metadata(finish(graph), meta)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out = sys.argv[1]
    variant = sys.argv[2] if len(sys.argv) == 3 else "good"
    if variant not in ("good", "no-num-classes", "no-framework"):
        sys.exit(__doc__)
    seg_dir = os.path.join(out, "sherpa-onnx-pyannote-segmentation-3-0")
    os.makedirs(seg_dir, exist_ok=True)
    onnx.save(segmentation_model("num_classes" if variant == "no-num-classes" else None),
              os.path.join(seg_dir, "model.onnx"))
    onnx.save(embedding_model("framework" if variant == "no-framework" else None),
              os.path.join(out, "cam++_voxceleb_common.onnx"))


if __name__ == "__main__":
    main()
