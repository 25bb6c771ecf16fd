#!/usr/bin/python3
"""Writes a published voice-activity network, given as an ONNX file (opset 15, 16 kHz), as a
compiled model folder for our runtime: model.mil, weights/weight.bin, metadata.json and
coremldata.bin.

The network takes 64 samples of the previous step followed by 512 new ones and its recurrent
state, and gives the speech probability of the 512 samples and the next state:

    input   fp32 [1, 576]      state   fp32 [2, 1, 128]   (h; c, zero at the start)
    output  fp32 [1, 1]        stateN  fp32 [2, 1, 128]

Only the weights are read from the ONNX file; the program is written here operation by
operation after the graph (a reflect-padded short-time Fourier transform as a convolution,
four convolutions, one LSTM step, a 1x1 convolution and a sigmoid), and the converter checks
that every weight it needs is there with the shape the program assumes.

Usage: convert_voice_activity_onnx.py NETWORK.onnx OUTPUT.mlmodelc
(platform/ml/testdata/voice_activity/SOURCE names the file the committed folder came from.)
Needs Debian's python3-onnx (and python3-numpy).
"""

import json
import struct
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import numpy_helper

CONTEXT = 64
STEP = 512
HIDDEN = 128

# ONNX weight name -> the shape the program below assumes.
WEIGHTS = {
    "model.stft.forward_basis_buffer": (258, 1, 256),
    "model.encoder.0.reparam_conv.weight": (128, 129, 3),
    "model.encoder.0.reparam_conv.bias": (128,),
    "model.encoder.1.reparam_conv.weight": (64, 128, 3),
    "model.encoder.1.reparam_conv.bias": (64,),
    "model.encoder.2.reparam_conv.weight": (64, 64, 3),
    "model.encoder.2.reparam_conv.bias": (64,),
    "model.encoder.3.reparam_conv.weight": (128, 64, 3),
    "model.encoder.3.reparam_conv.bias": (128,),
    "model.decoder.rnn.weight_ih": (4 * HIDDEN, HIDDEN),
    "model.decoder.rnn.weight_hh": (4 * HIDDEN, HIDDEN),
    "model.decoder.rnn.bias_ih": (4 * HIDDEN,),
    "model.decoder.rnn.bias_hh": (4 * HIDDEN,),
    "model.decoder.decoder.2.weight": (1, HIDDEN, 1),
    "model.decoder.decoder.2.bias": (1,),
}

# Convolution strides, checked against the graph's Conv nodes.
STRIDES = {
    "model.stft.forward_basis_buffer": 128,
    "model.encoder.0.reparam_conv.weight": 1,
    "model.encoder.1.reparam_conv.weight": 2,
    "model.encoder.2.reparam_conv.weight": 2,
    "model.encoder.3.reparam_conv.weight": 1,
    "model.decoder.decoder.2.weight": 1,
}


class WeightFile:
    """Blob storage version 2: a 64-byte header, then per blob a 64-byte record and its data,
    each at a multiple of 64."""

    def __init__(self):
        self.body = bytearray()
        self.count = 0

    def add_float32(self, values):
        data = np.ascontiguousarray(values, dtype="<f4").tobytes()
        record = 64 + len(self.body)
        self.body += struct.pack("<IIQQQ", 0xDEADBEEF, 2, len(data), record + 64, 0)
        self.body += bytes(64 - 32)
        self.body += data
        self.body += bytes(-len(self.body) % 64)
        self.count += 1
        return record

    def bytes(self):
        return struct.pack("<II", self.count, 2) + bytes(56) + bytes(self.body)


def load_weights(path):
    model = onnx.load(str(path))
    found = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    weights = {}
    for name, shape in WEIGHTS.items():
        if name not in found:
            sys.exit(f"{path}: no weight {name}")
        if tuple(found[name].shape) != shape:
            sys.exit(f"{path}: {name} is {found[name].shape}, not {shape}")
        weights[name] = found[name].astype(np.float32)
    for node in model.graph.node:
        if node.op_type == "Conv" and node.input[1] in STRIDES:
            attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
            if list(attrs.get("strides", [1])) != [STRIDES[node.input[1]]] or attrs.get("group", 1) != 1:
                sys.exit(f"{path}: {node.input[1]} is convolved with {attrs}")
    return weights


def dims(shape):
    return "[" + ", ".join(str(d) for d in shape) + "]"


def program(constants, blobs):
    lines = []

    def s(text):
        return f'string("{text}")'

    def ints(values):
        return f"tensor<int32, [{len(values)}]>([{', '.join(str(v) for v in values)}])"

    def const(name, shape):
        lines.append(
            f"tensor<fp32, {dims(shape)}> {name} = const()[name = {s(name)}, val = tensor<fp32, {dims(shape)}>"
            f'(BLOBFILE(path = {s("@model_path/weights/weight.bin")}, offset = uint64({blobs[name]})))];'
        )

    def op(shape, name, call):
        lines.append(f"tensor<fp32, {dims(shape)}> {name} = {call}[name = {s(name)}];")

    def conv(out, x, weight, bias, stride, pad, shape):
        bias_arg = f"bias = {bias}, " if bias else ""
        op(shape, out, f"conv({bias_arg}dilations = {ints([1])}, groups = int32(1), pad = {ints([pad, pad])}, "
                       f"pad_type = {s('custom')}, strides = {ints([stride])}, weight = {weight}, x = {x})")

    for name, offset in blobs.items():
        const(name, constants[name].shape)
    for name, values in constants.items():
        if name not in blobs:  # small constants are written inline, as the model tools do
            items = ", ".join(float(v).hex() for v in values.reshape(-1))
            lines.append(f"tensor<fp32, {dims(values.shape)}> {name} = const()[name = {s(name)}, "
                         f"val = tensor<fp32, {dims(values.shape)}>([{items}])];")

    frames = (CONTEXT + STEP + CONTEXT - 256) // 128 + 1
    # The short-time Fourier transform: the step padded by reflection, one convolution with the
    # real and imaginary bases, the magnitude of each bin.
    op([1, CONTEXT + STEP + CONTEXT], "padded",
       f"pad(mode = {s('reflect')}, pad = {ints([0, CONTEXT])}, x = input)")
    op([1, 1, CONTEXT + STEP + CONTEXT], "signal", f"expand_dims(axes = {ints([1])}, x = padded)")
    conv("spectrum", "signal", "stft_basis", None, 128, 0, [1, 258, frames])
    op([1, 129, frames], "real",
       f"slice_by_index(begin = {ints([0, 0, 0])}, end = {ints([1, 129, frames])}, x = spectrum)")
    op([1, 129, frames], "imaginary",
       f"slice_by_index(begin = {ints([0, 129, 0])}, end = {ints([1, 258, frames])}, x = spectrum)")
    op([1, 129, frames], "real_power", "mul(x = real, y = real)")
    op([1, 129, frames], "imaginary_power", "mul(x = imaginary, y = imaginary)")
    op([1, 129, frames], "power", "add(x = real_power, y = imaginary_power)")
    op([1, 129, frames], "magnitude", "sqrt(x = power)")
    # The encoder.
    length = frames
    x = "magnitude"
    for i, (channels, stride) in enumerate([(128, 1), (64, 2), (64, 2), (128, 1)]):
        length = (length + 2 - 3) // stride + 1
        conv(f"encoder{i}", x, f"encoder{i}_weight", f"encoder{i}_bias", stride, 1, [1, channels, length])
        op([1, channels, length], f"encoder{i}_relu", f"relu(x = encoder{i})")
        x = f"encoder{i}_relu"
    assert length == 1
    # One LSTM step from the state given.
    op([1, 1, HIDDEN], "features", f"reshape(shape = {ints([1, 1, HIDDEN])}, x = {x})")
    op([1, 1, HIDDEN], "state_h", f"slice_by_index(begin = {ints([0, 0, 0])}, end = {ints([1, 1, HIDDEN])}, x = state)")
    op([1, 1, HIDDEN], "state_c", f"slice_by_index(begin = {ints([1, 0, 0])}, end = {ints([2, 1, HIDDEN])}, x = state)")
    op([1, HIDDEN], "h0", f"reshape(shape = {ints([1, HIDDEN])}, x = state_h)")
    op([1, HIDDEN], "c0", f"reshape(shape = {ints([1, HIDDEN])}, x = state_c)")
    lines.append(
        f"tensor<fp32, [1, 1, {HIDDEN}]> lstm_out, tensor<fp32, [1, {HIDDEN}]> h1, tensor<fp32, [1, {HIDDEN}]> c1 = "
        f"lstm(bias = lstm_bias, direction = {s('forward')}, initial_c = c0, initial_h = h0, "
        f"output_sequence = bool(false), weight_hh = lstm_weight_hh, weight_ih = lstm_weight_ih, x = features)"
        f"[name = {s('lstm')}];")
    op([2, 1, HIDDEN], "stateN", "stack(axis = int32(0), values = (h1, c1))")
    # The head: ReLU, a 1x1 convolution, the sigmoid.
    op([1, HIDDEN], "head_relu", "relu(x = h1)")
    op([1, HIDDEN, 1], "head_in", f"expand_dims(axes = {ints([2])}, x = head_relu)")
    conv("logit", "head_in", "head_weight", "head_bias", 1, 0, [1, 1, 1])
    op([1, 1, 1], "probability", "sigmoid(x = logit)")
    op([1, 1], "output", f"reshape(shape = {ints([1, 1])}, x = probability)")

    body = "\n".join("            " + line for line in lines)
    return (
        "program(1.0)\n"
        '[buildInfo = dict<string, string>({{"converter", "convert_voice_activity_onnx.py"}})]\n'
        "{\n"
        f"    func main<ios17>(tensor<fp32, [1, {CONTEXT + STEP}]> input, tensor<fp32, [2, 1, {HIDDEN}]> state) {{\n"
        f"{body}\n"
        "        } -> (output, stateN);\n"
        "}\n"
    )


# Program constant -> ONNX weight.
WEIGHTS_BY_PROGRAM_NAME = {
    "stft_basis": "model.stft.forward_basis_buffer",
    **{f"encoder{i}_weight": f"model.encoder.{i}.reparam_conv.weight" for i in range(4)},
    **{f"encoder{i}_bias": f"model.encoder.{i}.reparam_conv.bias" for i in range(4)},
    "head_weight": "model.decoder.decoder.2.weight",
    "head_bias": "model.decoder.decoder.2.bias",
}


def lstm_gates(matrix):
    """PyTorch's gate order i, f, g, o to the lstm operation's i, f, o, g."""
    i, f, g, o = np.split(matrix, 4, axis=0)
    return np.concatenate([i, f, o, g], axis=0)


def feature(name, shape):
    return {
        "name": name,
        "type": "MultiArray",
        "dataType": "Float32",
        "shape": dims(shape),
        "formattedType": "MultiArray (Float32 " + " \u00d7 ".join(str(d) for d in shape) + ")",
        "isOptional": "0",
        "shortDescription": "",
        "hasShapeFlexibility": "0",
    }


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, folder = Path(sys.argv[1]), Path(sys.argv[2])
    weights = load_weights(source)
    constants = {name: weights[onnx_name] for name, onnx_name in WEIGHTS_BY_PROGRAM_NAME.items()}
    constants["lstm_weight_ih"] = lstm_gates(weights["model.decoder.rnn.weight_ih"])
    constants["lstm_weight_hh"] = lstm_gates(weights["model.decoder.rnn.weight_hh"])
    constants["lstm_bias"] = lstm_gates(weights["model.decoder.rnn.bias_ih"] + weights["model.decoder.rnn.bias_hh"])

    blob = WeightFile()
    blobs = {name: blob.add_float32(values) for name, values in constants.items() if values.size >= 10}
    text = program(constants, blobs)

    (folder / "weights").mkdir(parents=True, exist_ok=True)
    (folder / "model.mil").write_text(text)
    (folder / "weights" / "weight.bin").write_bytes(blob.bytes())
    metadata = {
        "metadataOutputVersion": "3.0",
        "specificationVersion": 8,
        "modelType": {"name": "MLModelType_mlProgram"},
        "isUpdatable": "0",
        "modelParameters": [],
        "inputSchema": [feature("input", [1, CONTEXT + STEP]), feature("state", [2, 1, HIDDEN])],
        "outputSchema": [feature("output", [1, 1]), feature("stateN", [2, 1, HIDDEN])],
        "stateSchema": [],
        "userDefinedMetadata": {"contextSamples": str(CONTEXT), "stepSamples": str(STEP), "sampleRate": "16000"},
        "generatedClassName": "model",
        "method": "predict",
    }
    (folder / "metadata.json").write_text(json.dumps([metadata], indent=2, ensure_ascii=False) + "\n")
    (folder / "coremldata.bin").write_bytes(struct.pack("<II", 502, 5) + bytes(56))


if __name__ == "__main__":
    main()
