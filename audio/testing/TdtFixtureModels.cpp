/*
 * Writes sets of small transducer speech models with hand-set weights, so that four known tones
 * are transcribed as four known words. Audio becomes log-mel energies, the encoder moves the
 * energy of word w's band into channel w, the decoder turns the last token into a mark in unit w,
 * and the joint emits a word whose tone is present but not yet marked. This word order is the
 * contract between encoder, decoder and joint, so a change to it must reach all three. The
 * versions differ in file names, layouts, sizes and weight storage, not in this logic.
 */
#include "audio/testing/TdtFixtureModels.hpp"

#include "audio/testing/FixtureProgramText.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/system/Files.hpp"

#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>

namespace corvandeli::testing {

namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::hexFloat;
using platform::ml::testing::ModelBuilder;
namespace fs = std::filesystem;

constexpr int64_t kWords = 4;
constexpr int64_t kInputSamples = 240000;
constexpr int64_t kHop = 160;
constexpr int64_t kMelFrames = kInputSamples / kHop; // 1500
// A hop of 160 samples at 16 kHz lasts 10 ms, so steps of 100 Hz put a whole number of periods of
// each bin into a frame.
constexpr int64_t kBins = 41;                        // 0 ... 4000 Hz in steps of 100 Hz
constexpr int64_t kMelBands = 16;
constexpr int64_t kMelPerFrame = 8;
// 1500 / 8 = 187.5, rounded up, so the last encoder frame covers just four real mel frames.
constexpr int64_t kEncoderFrames = 188;
constexpr int64_t kLstmHidden = 640;
constexpr double kSampleRate = 16000.0;
// Keeps the logarithm finite in silence, whose log energy becomes log(1e-6), about -13.8. The
// joint's presence threshold relies on this level.
constexpr double kMelFloor = 1e-6;

// How the encoder's projection is stored. All four forms decode to the same matrix of zeros and
// ones, up to rounding, so the recognised words do not depend on the choice.
enum class WeightForm { fp32, int8, int4, palettised };

// The inverse of this formula is written out in melFilters, so the two have to change together.
double hzToMel(double hz) {
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}

// Triangular mel filters over the DFT bins, [kBins][kMelBands].
std::vector<std::vector<double>> melFilters() {
    // The 18 edges are evenly spaced in mel from 0 to 4000 Hz; band b rises from edge b to edge b
    // + 1 and falls to edge b + 2, so neighbouring bands overlap.
    const double top = hzToMel(4000.0);
    std::vector<double> edges; // kMelBands + 2 edges in Hz
    for (int64_t i = 0; i < kMelBands + 2; ++i) {
        const double mel = top * static_cast<double>(i) / static_cast<double>(kMelBands + 1);
        edges.push_back(700.0 * (std::pow(10.0, mel / 2595.0) - 1.0));
    }
    std::vector<std::vector<double>> filters(kBins, std::vector<double>(kMelBands, 0.0));
    for (int64_t k = 0; k < kBins; ++k) {
        const double hz = 100.0 * static_cast<double>(k);
        for (int64_t b = 0; b < kMelBands; ++b) {
            const double lo = edges[static_cast<std::size_t>(b)],
                         mid = edges[static_cast<std::size_t>(b + 1)],
                         hi = edges[static_cast<std::size_t>(b + 2)];
            double w = 0.0;
            // The first edges lie at about 0, 83 and 176 Hz, so the 100 Hz bin gets (176 - 100) /
            // 93 = 0.82 in band 0 and 0.18 in band 1. A bin exactly at the peak takes this branch
            // with weight 1, and the 0 Hz bin gets no weight at all.
            if (hz > lo && hz <= mid) w = (hz - lo) / (mid - lo);
            if (hz > mid && hz < hi) w = (hi - hz) / (hi - mid);
            filters[static_cast<std::size_t>(k)][static_cast<std::size_t>(b)] = w;
        }
    }
    return filters;
}

// The band that word i's tone lights up most.
int64_t wordBand(int64_t word) {
    const auto filters = melFilters();
    // Row k of the filters belongs to k x 100 Hz, so a 1000 Hz tone would read row 10. The rounded
    // tone has to stay within rows 0 to 40.
    const auto& row = filters[static_cast<std::size_t>(
        std::lround(kTdtFixtureToneHz[static_cast<std::size_t>(word)] / 100.0))];
    // The strict comparison below keeps the lower band on a tie.
    int64_t best = 0;
    for (int64_t b = 1; b < kMelBands; ++b)
        if (row[static_cast<std::size_t>(b)] > row[static_cast<std::size_t>(best)]) best = b;
    return best;
}

// The value goes into the program text as a hexadecimal float, which avoids decimal rounding.
std::string floatScalar(const ModelBuilder& b, double value) {
    return b.scalar("fp32", hexFloat(value));
}

// Statements from "audio_signal" to "log_mel" [1500, 16].
void logMel(ModelBuilder& b) {
    detail::ProgramText p(b);
    std::vector<double> binHz;
    for (int64_t k = 0; k < kBins; ++k) binHz.push_back(100.0 * static_cast<double>(k));
    const auto dft = detail::hannDftWeights(kHop, binHz, kSampleRate);
    const auto filters = melFilters();
    // Columns 2k and 2k + 1 of the spectrum are the two parts of bin k. Both get the same filter
    // weight, so multiplying the squared spectrum by this bank adds the parts into the bin's power
    // and sums the bins into bands in one step.
    std::vector<double> bank(static_cast<std::size_t>(2 * kBins * kMelBands));
    for (int64_t k = 0; k < kBins; ++k)
        for (int64_t m = 0; m < kMelBands; ++m)
            for (int64_t part = 0; part < 2; ++part)
                bank[static_cast<std::size_t>((2 * k + part) * kMelBands + m)] =
                    filters[static_cast<std::size_t>(k)][static_cast<std::size_t>(m)];
    b.constant("dft", "fp32", {kHop, 2 * kBins}, dft)
        .constant("mel_bank", "fp32", {2 * kBins, kMelBands}, bank)
        .constant("mel_floor", "fp32", {}, {kMelFloor});
    // 1500 x 160 uses up the 240000 samples exactly, so the frames neither overlap nor leave a
    // rest.
    p.op("fp32", {kMelFrames, kHop}, "frames",
         "reshape(shape = " + p.ints({kMelFrames, kHop}) + ", x = audio_signal)");
    p.op("fp32", {kMelFrames, 2 * kBins}, "spectrum", "matmul(x = frames, y = dft)");
    p.op("fp32", {kMelFrames, 2 * kBins}, "power", "square(x = spectrum)");
    p.op("fp32", {kMelFrames, kMelBands}, "mel_energy", "matmul(x = power, y = mel_bank)");
    // The floor has to be added before the logarithm, since a silent frame has zero energy.
    p.op("fp32", {kMelFrames, kMelBands}, "mel_floored", "add(x = mel_energy, y = mel_floor)");
    p.op("fp32", {kMelFrames, kMelBands}, "log_mel", "log(x = mel_floored)");
}

// The projection weight [hidden, 16] in the chosen storage form, named "projection".
void projectionWeight(ModelBuilder& b, int64_t hidden, WeightForm form) {
    // Starts as all zeros. Row w then gets a single 1 in the column of word w's band, so encoder
    // channel w carries that band's log energy and the channels from 4 on stay zero. At least four
    // rows are needed.
    std::vector<double> ones(static_cast<std::size_t>(hidden * kMelBands), 0.0);
    for (int64_t w = 0; w < kWords; ++w) ones[static_cast<std::size_t>(w * kMelBands + wordBand(w))] = 1.0;
    // Writes the matrix as nested brackets, with `text` giving the form of a single value; two
    // rows of two would read [[0, 1], [0, 0]].
    const auto nested = [&](const std::function<std::string(double)>& text) {
        std::string out = "[";
        for (int64_t r = 0; r < hidden; ++r) {
            out += r ? ", [" : "[";
            for (int64_t c = 0; c < kMelBands; ++c)
                out += (c ? ", " : "") + text(ones[static_cast<std::size_t>(r * kMelBands + c)]);
            out += "]";
        }
        return out + "]";
    };
    const std::string type =
        "tensor<fp32, " + platform::ml::testing::dimsText({hidden, kMelBands}) + "> projection = ";
    // Ends the statement for the forms that take their data as arguments. The int8 form lists its
    // data among the attributes instead, and so cuts the opening bracket and the closing \"];\"
    // off this text to put the name into its own list.
    const std::string name = "[name = " + b.str("projection") + "];";
    switch (form) {
    case WeightForm::fp32:
        b.constant("projection", "fp32", {hidden, kMelBands}, ones);
        return;
    case WeightForm::int8: {
        std::vector<double> quantised;
        // 1.0 is stored as 127 and comes back as 127 x 1/127; with a zero point of 0, zeros stay
        // exactly zero.
        for (const double v : ones) quantised.push_back(v * 127.0);
        b.statement(type + "constexpr_affine_dequantize()[axis = " + b.scalar("int32", "0") + ", " +
                    name.substr(1, name.size() - 3) +
                    ", quantized_data = " + b.weight("int8", {hidden, kMelBands}, quantised) + ", scale = " +
                    floatScalar(b, 1.0 / 127.0) + ", zero_point = " + b.scalar("int8", "0") + "];");
        return;
    }
    case WeightForm::int4: {
        // One scale for each row, shape [hidden, 1], so a block spans the 16 columns. A 1 is
        // stored as 7, the largest int4 value, and 7 x 1/7 restores it.
        std::string scales = "[";
        for (int64_t r = 0; r < hidden; ++r) scales += (r ? ", [" : "[") + hexFloat(1.0 / 7.0) + "]";
        scales += "]";
        b.statement(type + "constexpr_blockwise_shift_scale(data = tensor<int4, " +
                    platform::ml::testing::dimsText({hidden, kMelBands}) + ">(" +
                    nested([](double v) { return std::to_string(static_cast<int>(v * 7.0)); }) +
                    "), scale = tensor<fp32, " + platform::ml::testing::dimsText({hidden, 1}) + ">(" +
                    scales + "))" + name);
        return;
    }
    case WeightForm::palettised:
        // One-bit indices choose between the two table entries 0.0 and 1.0, so the table must hold
        // exactly two values in this order.
        b.statement(type + "constexpr_lut_to_dense(indices = tensor<uint1, " +
                    platform::ml::testing::dimsText({hidden, kMelBands}) + ">(" +
                    nested([](double v) { return std::string(v > 0.5 ? "1" : "0"); }) +
                    "), lut = tensor<fp32, [1, 1, 2, 1]>([" + hexFloat(0.0) + ", " + hexFloat(1.0) + "]))" +
                    name);
        return;
    }
}

// Statements from `mel` [1, 16, 1500] to "encoder" ([1, hidden, 188], or [1, 188, hidden] when
// `timeMajor`) and from the int32 length `length` (in `lengthUnit` samples per unit) to
// "encoder_length".
void encoderBody(ModelBuilder& b, int64_t hidden, WeightForm form, bool timeMajor, const std::string& mel,
                 const std::string& length, int64_t lengthUnit) {
    detail::ProgramText p(b);
    projectionWeight(b, hidden, form);
    // An encoder frame is 8 hops of 160 samples, so it spans 1280 samples or 8 mel frames. Adding
    // one less than this before the floor division rounds up: 16000 samples give 17279 / 1280 =
    // 13, and the matching 100 mel frames give 107 / 8 = 13.
    const int64_t unitsPerFrame = 1280 / lengthUnit;
    b.constant("projection_bias", "fp32", {hidden},
               std::vector<double>(static_cast<std::size_t>(hidden), 0.0))
        .constant("round_up", "int32", {}, {static_cast<double>(unitsPerFrame - 1)})
        .constant("per_frame", "int32", {}, {static_cast<double>(unitsPerFrame)});
    // 188 groups of 8 would need 1504 mel frames, four more than there are. The log(kMelFloor)
    // passed here is the level that silence has in the log-mel values.
    detail::poolFrames(b, mel, kMelBands, kMelFrames, kEncoderFrames, kMelPerFrame, std::log(kMelFloor),
                       "by_frame");
    // The result must carry the declared output name \"encoder\" in whichever layout is final, so
    // the other layout gets an intermediate name first and is transposed below.
    p.op("fp32", {1, kEncoderFrames, hidden}, timeMajor ? "encoder" : "projected",
         "linear(bias = projection_bias, weight = projection, x = by_frame)");
    if (!timeMajor)
        p.op("fp32", {1, hidden, kEncoderFrames}, "encoder",
             "transpose(perm = " + p.ints({0, 2, 1}) + ", x = projected)");
    p.op("int32", {1}, "length_up", "add(x = " + length + ", y = round_up)");
    p.op("int32", {1}, "encoder_length", "floor_div(x = length_up, y = per_frame)");
}

// Shared by the plain and the fused preprocessor. The audio input is a fixed 15 s, 240000 samples
// at 16 kHz, and the length beside it says how much of that is real.
void preprocessorInputs(ModelBuilder& b) {
    b.input({.name = "audio_signal", .shape = {1, kInputSamples}})
        .input({.name = "audio_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}});
}

// The layout has to agree with the one encoderBody produces for the same `timeMajor`.
void encoderOutputs(ModelBuilder& b, int64_t hidden, bool timeMajor) {
    b.output({.name = "encoder",
              .shape = timeMajor ? std::vector<int64_t>{1, kEncoderFrames, hidden}
                                 : std::vector<int64_t>{1, hidden, kEncoderFrames}})
        .output({.name = "encoder_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}});
}

void writePreprocessor(const fs::path& folder) {
    ModelBuilder b;
    preprocessorInputs(b);
    b.output({.name = "mel", .shape = {1, kMelBands, kMelFrames}})
        .output({.name = "mel_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}});
    detail::ProgramText p(b);
    logMel(b);
    b.constant("hop", "int32", {}, {static_cast<double>(kHop)});
    // The log-mel values lie time first, so the batch axis is added in that order and the axes are
    // swapped afterwards. Reshaping straight to [1, 16, 1500] would keep the element order and mix
    // bands with frames.
    p.op("fp32", {1, kMelFrames, kMelBands}, "mel_rows",
         "reshape(shape = " + p.ints({1, kMelFrames, kMelBands}) + ", x = log_mel)");
    p.op("fp32", {1, kMelBands, kMelFrames}, "mel",
         "transpose(perm = " + p.ints({0, 2, 1}) + ", x = mel_rows)");
    // Rounds down, so a partial hop does not count: 1700 samples give 10 mel frames.
    p.op("int32", {1}, "mel_length", "floor_div(x = audio_length, y = hop)");
    b.write(folder / "Preprocessor.mlmodelc");
}

// The fused front end: the preprocessor also encodes.
void writeFusedPreprocessor(const fs::path& folder, int64_t hidden) {
    // The palettised projection uses the iOS 18 form of its operation, with a table of rank 4, so
    // this model asks for that operation set.
    ModelBuilder b("ios18");
    preprocessorInputs(b);
    encoderOutputs(b, hidden, false);
    detail::ProgramText p(b);
    logMel(b);
    p.op("fp32", {1, kMelFrames, kMelBands}, "mel_rows",
         "reshape(shape = " + p.ints({1, kMelFrames, kMelBands}) + ", x = log_mel)");
    p.op("fp32", {1, kMelBands, kMelFrames}, "mel",
         "transpose(perm = " + p.ints({0, 2, 1}) + ", x = mel_rows)");
    // The length input counts samples here, hence a unit of 1; the separate encoder fed with
    // \"mel_length\" passes the hop instead.
    encoderBody(b, hidden, WeightForm::palettised, false, "mel", "audio_length", 1);
    b.write(folder / "Preprocessor.mlmodelc");
}

// `fromAudioLength`: the encoder takes the preprocessor's own input "audio_length" in place of
// "mel_length", so the caller must look for it among the preprocessor's inputs.
void writeEncoder(const fs::path& folder, const std::string& name, int64_t hidden, WeightForm form,
                  bool timeMajor, bool fromAudioLength) {
    // The blockwise int4 operation belongs to the iOS 18 set; the fp32 and int8 forms do with the
    // older one.
    ModelBuilder b(form == WeightForm::int4 ? "ios18" : "ios17");
    b.input({.name = "mel", .shape = {1, kMelBands, kMelFrames}});
    if (fromAudioLength)
        b.input({.name = "audio_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}});
    else
        b.input({.name = "mel_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}});
    encoderOutputs(b, hidden, timeMajor);
    // The unit must match the length input chosen above, or the encoder length would be wrong by a
    // factor of 160.
    encoderBody(b, hidden, form, timeMajor, "mel", fromAudioLength ? "audio_length" : "mel_length",
                fromAudioLength ? 1 : kHop);
    b.write(folder / name);
}

// One LSTM layer over `x` [1, 1, inputs]: every gate saturated open but the forget gate, so the
// cell takes tanh(gain x) of the input and forgets the previous one.
void lstmLayer(ModelBuilder& b, int64_t layer, int64_t layers, int64_t inputs, double gain,
               const std::string& x) {
    detail::ProgramText p(b);
    const std::string n = std::to_string(layer);
    // The rows come in four blocks of 640: input gate, forget gate, output gate and cell
    // candidate. The gain therefore goes into the last block, where unit j reads input j and
    // nothing else.
    std::vector<double> weights(static_cast<std::size_t>(4 * kLstmHidden * inputs), 0.0);
    for (int64_t j = 0; j < inputs; ++j)
        weights[static_cast<std::size_t>((3 * kLstmHidden + j) * inputs + j)] = gain;
    std::vector<double> bias(static_cast<std::size_t>(4 * kLstmHidden), 0.0);
    // sigmoid(10) is about 0.99995 and sigmoid(-10) about 0.00005, so the gates are practically
    // open or shut. For an input of 1 and a gain of 3, the cell becomes tanh(3) = 0.995 and the
    // output tanh(0.995), about 0.76. The candidate block keeps a bias of 0, so a zero input
    // leaves the unit near zero.
    for (int64_t j = 0; j < kLstmHidden; ++j) {
        bias[static_cast<std::size_t>(j)] = 10.0;                   // input gate
        bias[static_cast<std::size_t>(kLstmHidden + j)] = -10.0;    // forget gate
        bias[static_cast<std::size_t>(2 * kLstmHidden + j)] = 10.0; // output gate
    }
    // The layer number in the names keeps the constants of two layers apart in one program.
    b.constant("w_ih" + n, "fp32", {4 * kLstmHidden, inputs}, weights)
        .constant("b" + n, "fp32", {4 * kLstmHidden}, bias);
    for (const char* s : {"h", "c"}) {
        const std::string state = std::string(s);
        // The state inputs stack the layers on their first axis. The slice takes this layer's part
        // and the reshape drops that axis, since the LSTM wants its initial state as [1, 640].
        p.op("fp32", {1, 1, kLstmHidden}, state + "_slice" + n,
             "slice_by_index(begin = " + p.ints({layer, 0, 0}) +
                 ", end = " + p.ints({layer + 1, 1, kLstmHidden}) + ", x = " + state + "_in)");
        p.op("fp32", {1, kLstmHidden}, state + "_init" + n,
             "reshape(shape = " + p.ints({1, kLstmHidden}) + ", x = " + state + "_slice" + n + ")");
    }
    (void)layers;
    // The operation has three results, so the statement is written out whole. Its shapes repeat
    // kLstmHidden as the literal 640 and have to follow a change of that constant.
    // \"recurrent_zero\" must already be defined, which writeDecoder does before its first layer.
    b.statement("tensor<fp32, [1, 1, 640]> out" + n + ", tensor<fp32, [1, 640]> h" + n +
                ", tensor<fp32, [1, 640]> c" + n + " = lstm(bias = b" + n + ", initial_c = c_init" + n +
                ", initial_h = h_init" + n + ", weight_hh = recurrent_zero, weight_ih = w_ih" + n +
                ", x = " + x + ")[name = " + b.str("lstm" + n) + "];");
}

// Looks the target token up in a four-column table and sends the row through one or two LSTM
// layers, so that unit w of the output is about 0.76 after word w and near zero after any other
// token. `hiddenMajor` changes just the output's layout.
void writeDecoder(const fs::path& folder, const std::string& name, int64_t layers, int64_t vocabularySize,
                  bool hiddenMajor) {
    ModelBuilder b;
    b.input({.name = "targets", .dataType = MLMultiArrayDataType::int32, .shape = {1, 1}})
        .input({.name = "target_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .input({.name = "h_in", .shape = {layers, 1, kLstmHidden}})
        .input({.name = "c_in", .shape = {layers, 1, kLstmHidden}})
        .output({.name = "decoder",
                 .shape = hiddenMajor ? std::vector<int64_t>{1, kLstmHidden, 1}
                                      : std::vector<int64_t>{1, 1, kLstmHidden}})
        .output({.name = "h_out", .shape = {layers, 1, kLstmHidden}})
        .output({.name = "c_out", .shape = {layers, 1, kLstmHidden}});
    detail::ProgramText p(b);
    // Tokens that are not words, the blank among them, keep a zero row and so mark no word. The
    // row of word w has its 1 in column w, the position the joint expects.
    std::vector<double> table(static_cast<std::size_t>(vocabularySize * kWords), 0.0);
    for (int64_t w = 0; w < kWords; ++w)
        table[static_cast<std::size_t>(kTdtFixtureWordIds[static_cast<std::size_t>(w)] * kWords + w)] = 1.0;
    b.constant("embedding", "fp32", {vocabularySize, kWords}, table);
    p.op("fp32", {1, 1, kWords}, "embedded",
         "gather(axis = " + p.int32(0) + ", indices = targets, x = embedding)");
    // Filling the 2560 x 640 recurrent matrix with zeros in the program spares storing 1.6 million
    // values. With it the previous output has no influence, and both layers use the same matrix.
    p.op("fp32", {4 * kLstmHidden, kLstmHidden}, "recurrent_zero",
         "fill(shape = " + p.ints({4 * kLstmHidden, kLstmHidden}) + ", value = " + floatScalar(b, 0.0) + ")");
    lstmLayer(b, 0, layers, kWords, 3.0, "embedded");
    std::string last = "out0";
    // One and two are the layer counts handled here. The second layer needs just the first four
    // units of the first, as the others carry no word; its gain of 6 makes up for an input of 0.76
    // in place of 1, and its output is again about 0.76.
    if (layers == 2) {
        p.op("fp32", {1, 1, kWords}, "layer1_in",
             "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, 1, kWords}) +
                 ", x = out0)");
        lstmLayer(b, 1, layers, kWords, 6.0, "layer1_in");
        last = "out1";
    }
    // With a single time step both layouts hold the same values in the same order, so a reshape
    // does for a transpose.
    p.op("fp32",
         hiddenMajor ? std::vector<int64_t>{1, kLstmHidden, 1} : std::vector<int64_t>{1, 1, kLstmHidden},
         "decoder",
         "reshape(shape = " +
             p.ints(hiddenMajor ? std::vector<int64_t>{1, kLstmHidden, 1}
                                : std::vector<int64_t>{1, 1, kLstmHidden}) +
             ", x = " + last + ")");
    // The layers are joined in the order in which lstmLayer slices them, so that \"h_out\" and
    // \"c_out\" can go straight back in as \"h_in\" and \"c_in\" of the next step.
    for (const char* s : {"h", "c"}) {
        const std::string state(s);
        std::string joined = state + "0";
        if (layers == 2) {
            p.op("fp32", {2, kLstmHidden}, state + "_both",
                 "concat(axis = " + p.int32(0) + ", interleave = " + p.boolean(false) + ", values = (" +
                     state + "0, " + state + "1))");
            joined = state + "_both";
        }
        p.op("fp32", {layers, 1, kLstmHidden}, state + "_out",
             "reshape(shape = " + p.ints({layers, 1, kLstmHidden}) + ", x = " + joined + ")");
    }
    b.write(folder / name);
}

// Decides on a token and a duration from one encoder step and one decoder step. Both reduce to
// four numbers, one for each word, and two linear layers over them produce the scores. The blank
// takes the last id, so there are blankId + 1 logits.
void writeJoint(const fs::path& folder, const std::string& name, int64_t hidden, int64_t blankId, bool topK) {
    ModelBuilder b;
    const int64_t logits = blankId + 1;
    b.input({.name = "encoder_step", .shape = {1, hidden, 1}})
        .input({.name = "decoder_step", .shape = {1, kLstmHidden, 1}})
        .output({.name = "token_id", .dataType = MLMultiArrayDataType::int32, .shape = {1, 1, 1}})
        .output({.name = "token_prob", .shape = {1, 1, 1}})
        .output({.name = "duration", .dataType = MLMultiArrayDataType::int32, .shape = {1, 1, 1}});
    if (topK) {
        b.output({.name = "top_k_ids", .dataType = MLMultiArrayDataType::int32, .shape = {1, 4}})
            .output({.name = "top_k_logits", .shape = {1, 4}});
    }
    detail::ProgramText p(b);
    // Features: fresh_i = relu(present_i - 2 decoder_i), then present_i (i over the words).
    std::vector<double> tokenWeight(static_cast<std::size_t>(logits * 2 * kWords), 0.0);
    // Other tokens stay at -10 and so never win. A word scores 10 x fresh against the blank's
    // constant 5, so it needs a freshness above one half: a new tone gives 10 and is emitted,
    // while one already emitted gives 0 and loses to the blank.
    std::vector<double> tokenBias(static_cast<std::size_t>(logits), -10.0);
    for (int64_t w = 0; w < kWords; ++w) {
        const auto id = kTdtFixtureWordIds[static_cast<std::size_t>(w)];
        tokenWeight[static_cast<std::size_t>(id * 2 * kWords + w)] = 10.0;
        tokenBias[static_cast<std::size_t>(id)] = 0.0;
    }
    tokenBias[static_cast<std::size_t>(blankId)] = 5.0;
    // Durations 0 ... 4: 1 while a tone goes on (4 x present), 2 in silence, 4 for a new word.
    std::vector<double> durationWeight(static_cast<std::size_t>(5 * 2 * kWords), 0.0);
    // The row is the duration itself and the column a feature: columns 0 to 3 are fresh, 4 to 7
    // present.
    for (int64_t w = 0; w < kWords; ++w) {
        durationWeight[static_cast<std::size_t>(1 * 2 * kWords + kWords + w)] = 4.0;
        durationWeight[static_cast<std::size_t>(4 * 2 * kWords + w)] = 10.0;
    }
    // The scores for durations 0 to 4 are -100, 4, 2, -100, 10 for a new word, which picks 4;
    // -100, 4, 2, -100, 0 while its tone goes on, which picks 1; and -100, 0, 2, -100, 0 in
    // silence, which picks 2. The bias of -100 rules out 0 and 3, so the chosen duration always
    // moves on.
    b.constant("token_weight", "fp32", {logits, 2 * kWords}, tokenWeight)
        .constant("token_bias", "fp32", {logits}, tokenBias)
        .constant("duration_weight", "fp32", {5, 2 * kWords}, durationWeight)
        .constant("duration_bias", "fp32", {5}, {-100.0, 0.0, 2.0, -100.0, 0.0})
        .constant("two", "fp32", {}, {2.0})
        .constant("presence_bias", "fp32", {}, {10.0});
    // The first four encoder channels are the words' bands; the projection leaves the rest at
    // zero.
    p.op("fp32", {1, kWords, 1}, "encoder_words",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, kWords, 1}) +
             ", x = encoder_step)");
    p.op("fp32", {1, kWords}, "encoder_flat",
         "reshape(shape = " + p.ints({1, kWords}) + ", x = encoder_words)");
    // Together with the bias of 10 this puts the sigmoid's midpoint at -5. Silence at -13.8
    // becomes -17.6 and a presence near 0; a log energy of 0 becomes 10 and a presence near 1.
    p.op("fp32", {1, kWords}, "encoder_scaled", "mul(x = encoder_flat, y = two)");
    // Silence's log energy (about -14) is far below, a tone's (about 0 ... 6) far above, -5.
    p.op("fp32", {1, kWords}, "encoder_shifted", "add(x = encoder_scaled, y = presence_bias)");
    p.op("fp32", {1, kWords}, "present", "sigmoid(x = encoder_shifted)");
    p.op("fp32", {1, kWords, 1}, "decoder_words",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, kWords, 1}) +
             ", x = decoder_step)");
    p.op("fp32", {1, kWords}, "decoder_flat",
         "reshape(shape = " + p.ints({1, kWords}) + ", x = decoder_words)");
    // Doubling lifts the decoder's 0.76 to about 1.5, above the highest possible presence of 1, so
    // the relu makes the word just emitted exactly 0. It stays that way for as long as the decoder
    // step still marks this word.
    p.op("fp32", {1, kWords}, "decoder_scaled", "mul(x = decoder_flat, y = two)");
    p.op("fp32", {1, kWords}, "difference", "sub(x = present, y = decoder_scaled)");
    p.op("fp32", {1, kWords}, "fresh", "relu(x = difference)");
    // The order, fresh before present, has to match the columns of both weight matrices.
    p.op("fp32", {1, 2 * kWords}, "features",
         "concat(axis = " + p.int32(-1) + ", interleave = " + p.boolean(false) +
             ", values = (fresh, present))");
    p.op("fp32", {1, logits}, "logits", "linear(bias = token_bias, weight = token_weight, x = features)");
    p.op("int32", {1, 1}, "best",
         "reduce_argmax(axis = " + p.int32(-1) + ", keep_dims = " + p.boolean(true) + ", x = logits)");
    p.op("int32", {1, 1, 1}, "token_id", "reshape(shape = " + p.ints({1, 1, 1}) + ", x = best)");
    // For a new word the scores 10 and 5 dominate, so the reported probability is about 1 / (1 +
    // exp(-5)) = 0.993.
    p.op("fp32", {1, logits}, "probabilities", "softmax(axis = " + p.int32(-1) + ", x = logits)");
    p.op("fp32", {1, 1}, "best_probability",
         "reduce_max(axes = " + p.ints({-1}) + ", keep_dims = " + p.boolean(true) + ", x = probabilities)");
    p.op("fp32", {1, 1, 1}, "token_prob", "reshape(shape = " + p.ints({1, 1, 1}) + ", x = best_probability)");
    p.op("fp32", {1, 5}, "duration_logits",
         "linear(bias = duration_bias, weight = duration_weight, x = features)");
    p.op("int32", {1, 1}, "best_duration",
         "reduce_argmax(axis = " + p.int32(-1) + ", keep_dims = " + p.boolean(true) +
             ", x = duration_logits)");
    p.op("int32", {1, 1, 1}, "duration", "reshape(shape = " + p.ints({1, 1, 1}) + ", x = best_duration)");
    if (topK) {
        // Two results come from one operation, so the statement is written out whole and its names
        // must equal the outputs declared above. The 4 is also the width of those outputs.
        b.statement("tensor<fp32, [1, 4]> top_k_logits, tensor<int32, [1, 4]> top_k_ids = topk(axis = " +
                    p.int32(-1) + ", k = " + p.int32(4) + ", x = logits)[name = " + b.str("top_k") + "];");
    }
    b.write(folder / name);
}

// U+2581 marks the start of a word in SentencePiece vocabularies. Other ids get a plain filler
// such as \"t17\", which keeps the entries distinct and needs no JSON escaping.
std::string piece(int64_t id) {
    for (int64_t w = 0; w < kWords; ++w)
        if (kTdtFixtureWordIds[static_cast<std::size_t>(w)] == id)
            return "\u2581" + std::string(kTdtFixtureWords[static_cast<std::size_t>(w)]);
    return "t" + std::to_string(id);
}

// The position in the array is the token id, so no id may be left out. The caller passes the blank
// id as the size, which leaves the blank itself without an entry.
void writeVocabularyArray(const fs::path& file, int64_t size) {
    std::string text = "[";
    for (int64_t id = 0; id < size; ++id) text += (id ? ",\"" : "\"") + piece(id) + "\"";
    platform::system::writeFileAtomically(file, text + "]");
}

// Maps ids to text and lists just the four words and id 0. A word with id 0 would produce that key
// twice.
void writeVocabularyObject(const fs::path& file) {
    std::string text = "{";
    for (int64_t w = 0; w < kWords; ++w) {
        const auto id = kTdtFixtureWordIds[static_cast<std::size_t>(w)];
        text += (w ? ",\"" : "\"") + std::to_string(id) + "\":\"" + piece(id) + "\"";
    }
    platform::system::writeFileAtomically(file, text + ",\"0\":\"t0\"}");
}

} // namespace

// The blank follows the last vocabulary entry, so this is also the vocabulary size, and the
// decoder and joint need one row more.
int64_t tdtFixtureBlankId(TdtFixtureVersion version) noexcept {
    switch (version) {
    case TdtFixtureVersion::v3:
        return 8192;
    case TdtFixtureVersion::tdtJa:
        return 3072;
    default:
        return 1024;
    }
}

// The number of encoder channels, which encoder and joint must share.
int64_t tdtFixtureHiddenSize(TdtFixtureVersion version) noexcept {
    return version == TdtFixtureVersion::tdtCtc110m ? 512 : 1024;
}

// Creates the folder and checks the tones before writing a model, so tones that clash throw
// std::logic_error and leave no models behind from this call.
void writeTdtFixtureModels(const fs::path& repositoryFolder, TdtFixtureVersion version) {
    fs::create_directories(repositoryFolder);
    // A tone (with the window's leakage into the neighbouring bins) must not reach another word's band.
    const auto filters = melFilters();
    // Checks the tone's own bin and one on either side, for 1000 Hz bins 9, 10 and 11, against the
    // bands of the other words. Two words that shared a band would be caught as well. The tones
    // need a neighbouring bin on both sides, so they must round to bins 1 to 39.
    for (int64_t w = 0; w < kWords; ++w) {
        const auto bin = std::lround(kTdtFixtureToneHz[static_cast<std::size_t>(w)] / 100.0);
        for (int64_t other = 0; other < kWords; ++other)
            for (long k = bin - 1; other != w && k <= bin + 1; ++k)
                if (filters[static_cast<std::size_t>(k)][static_cast<std::size_t>(wordBand(other))] > 0.0)
                    throw std::logic_error("fixture tones share a mel band");
    }
    const int64_t hidden = tdtFixtureHiddenSize(version);
    const int64_t blank = tdtFixtureBlankId(version);
    switch (version) {
    case TdtFixtureVersion::v2:
        writePreprocessor(repositoryFolder);
        writeEncoder(repositoryFolder, "Encoder.mlmodelc", hidden, WeightForm::fp32, false, false);
        // blank + 1 rows let the blank id itself be looked up; it yields a zero embedding.
        writeDecoder(repositoryFolder, "Decoder.mlmodelc", 2, blank + 1, true);
        writeJoint(repositoryFolder, "JointDecision.mlmodelc", hidden, blank, false);
        writeVocabularyArray(repositoryFolder / "parakeet_vocab.json", blank);
        return;
    case TdtFixtureVersion::v3:
        writePreprocessor(repositoryFolder);
        writeEncoder(repositoryFolder, "Encoder.mlmodelc", hidden, WeightForm::int8, false, false);
        // Holds the same projection as the int8 encoder beside it, so either can be used with the
        // same decoder and joint.
        writeEncoder(repositoryFolder, "EncoderInt4.mlmodelc", hidden, WeightForm::int4, false, false);
        writeDecoder(repositoryFolder, "Decoder.mlmodelc", 2, blank + 1, false);
        writeJoint(repositoryFolder, "JointDecisionv3.mlmodelc", hidden, blank, true);
        writeVocabularyArray(repositoryFolder / "parakeet_vocab.json", blank);
        return;
    case TdtFixtureVersion::tdtCtc110m:
        // This preprocessor already returns the encoder output, so no encoder is written for this
        // version.
        writeFusedPreprocessor(repositoryFolder, hidden);
        writeDecoder(repositoryFolder, "Decoder.mlmodelc", 1, blank + 1, false);
        writeJoint(repositoryFolder, "JointDecision.mlmodelc", hidden, blank, false);
        writeVocabularyArray(repositoryFolder / "parakeet_vocab.json", blank);
        return;
    case TdtFixtureVersion::tdtJa:
        writePreprocessor(repositoryFolder);
        // The two flags select time-major output and a length in samples; the joint still takes
        // one step as [1, hidden, 1].
        writeEncoder(repositoryFolder, "Encoder.mlmodelc", hidden, WeightForm::fp32, true, true);
        writeDecoder(repositoryFolder, "Decoderv2.mlmodelc", 2, blank + 1, true);
        writeJoint(repositoryFolder, "Jointerv2.mlmodelc", hidden, blank, false);
        writeVocabularyObject(repositoryFolder / "vocab.json");
        return;
    }
}

// Passes the encoder output through unchanged under the name \"log_probs\". Multiplying by one
// gives the output a statement that produces it. The 512 channels match the hidden size of
// tdtCtc110m.
void writeTdtFixtureCtcHead(const fs::path& folder) {
    ModelBuilder b;
    b.input({.name = "encoder", .shape = {1, 512, kEncoderFrames}})
        .output({.name = "log_probs", .shape = {1, 512, kEncoderFrames}});
    b.constant("one", "fp32", {}, {1.0});
    detail::ProgramText(b).op("fp32", {1, 512, kEncoderFrames}, "log_probs", "mul(x = encoder, y = one)");
    b.write(folder / "CtcHead.mlmodelc");
}

// A sine at half amplitude. `word` has to be 0 to 3, and `phase` is in radians, so a tone need not
// start at zero.
std::vector<float> tdtFixtureTone(int64_t word, int64_t samples, double phase) {
    std::vector<float> out(static_cast<std::size_t>(samples));
    const double hz = kTdtFixtureToneHz[static_cast<std::size_t>(word)];
    for (int64_t i = 0; i < samples; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kSampleRate + phase));
    return out;
}

std::vector<float> tdtFixtureToneAudio(const std::vector<int64_t>& wordIndices,
                                       std::vector<int64_t>* startFrames) {
    // 6400 / 1280 = 5 whole encoder frames, so no encoder frame mixes a tone with silence as long
    // as the audio starts on a frame boundary.
    constexpr int64_t kPiece = 6400; // 0.4 s, five frames
    std::vector<float> samples;
    for (const auto word : wordIndices) {
        samples.insert(samples.end(), kPiece, 0.0F);
        // Recorded after the silence and before the tone, so two words start at frames 5 and 15.
        // The frames are appended, and entries the caller already has stay in front.
        if (startFrames) startFrames->push_back(std::ssize(samples) / 1280);
        const auto tone = tdtFixtureTone(word, kPiece);
        samples.insert(samples.end(), tone.begin(), tone.end());
    }
    // Closing silence: n words make 2n + 1 pieces, so up to 18 words (236800 samples) fit into one
    // model input of 240000.
    samples.insert(samples.end(), kPiece, 0.0F);
    return samples;
}

} // namespace corvandeli::testing
