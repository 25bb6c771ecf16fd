// Computes reference speech probabilities of the voice-activity network with the ONNX runtime, for
// the test that compares our runtime's conversion against it. Run offline, once per change of the
// fixture; CI does not need it.
//
//   npm install --ignore-scripts onnxruntime-node   (in a scratch folder, then NODE_PATH=its node_modules)
//   node reference_probabilities.cjs NETWORK.onnx SPEECH.raw OUT.json
//
// SPEECH.raw: 16 kHz mono signed 16-bit little-endian samples. Each step gives the network the
// last 64 samples of the step before (zeros at the start) and 512 new ones, with the state it
// returned; samples after the last whole step are not used.
const fs = require("fs");
const ort = require("onnxruntime-node");

async function main() {
  const [network, speech, out] = process.argv.slice(2);
  const raw = fs.readFileSync(speech);
  const samples = new Float32Array(raw.length / 2);
  for (let i = 0; i < samples.length; ++i) samples[i] = raw.readInt16LE(2 * i) / 32768;
  const session = await ort.InferenceSession.create(network);
  const context = 64, step = 512;
  let state = new Float32Array(2 * 128);
  const input = new Float32Array(context + step);
  const probabilities = [];
  for (let at = 0; at + step <= samples.length; at += step) {
    input.copyWithin(0, step, step + context); // the last 64 samples of the step before
    input.set(samples.subarray(at, at + step), context);
    const results = await session.run({
      input: new ort.Tensor("float32", input, [1, context + step]),
      state: new ort.Tensor("float32", state, [2, 1, 128]),
      sr: new ort.Tensor("int64", BigInt64Array.from([16000n])),
    });
    probabilities.push(results.output.data[0]);
    state = Float32Array.from(results.stateN.data);
  }
  fs.writeFileSync(out, JSON.stringify({ contextSamples: context, stepSamples: step, probabilities }, null, 1) + "\n");
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
