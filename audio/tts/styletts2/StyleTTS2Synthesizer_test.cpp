/*
 * Checks the synthesizer from ids to samples on scripted models, then its array helpers on their
 * own. The fixture writes an empty model bundle to a temporary folder, loads a scripted store over
 * it and hands the store to the synthesizer. During a synthesis the store builds scripts from the
 * model file names; they record what they are fed and answer with numbers that encode their own
 * position, so a misplaced row, channel or frame shows up as a wrong value. A test sets the
 * store's hooks first, synthesizes, and then reads the recorded inputs and opened names. Those
 * records pile up in the store, so the table tests build a fresh one per case.
 */
#include "audio/tts/styletts2/StyleTTS2Synthesizer.hpp"

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "audio/tts/styletts2/StyleTTS2Noise.hpp"
#include "platform/ml/Float16.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLState;
using platform::testing::thrown;
using Synth = StyleTTS2Synthesizer;

// As a logit it gives a sigmoid of exactly 1, and its negative exactly 0, so scripted durations
// come out as whole numbers without rounding.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Flattens a named array to floats in index order, whatever its shape. The feature has to be
// present, because the lookup is dereferenced unchecked.
std::vector<float> values(const MLFeatureProvider& provider, std::string_view name) {
    const auto array = provider.featureValue(name)->multiArrayValue();
    std::vector<float> result(static_cast<size_t>(array->count()));
    for (int64_t i = 0; i < array->count(); ++i)
        result[static_cast<size_t>(i)] = static_cast<float>(array->valueAt(i));
    return result;
}

// Fills the array by flat index, so a caller gets row and column back by division: with shape {1,
// bucket, 640}, index 1285 is row 2, column 5.
MLMultiArray floatArray(std::vector<int64_t> shape, const std::function<float(int64_t)>& value) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < array.count(); ++i) array.setValueAt(i, value(i));
    return array;
}

// A store whose models are scripts: the text predictor gives t_en[c, t] = c + t / 1000,
// d[t, c] = 1000·t + c, bert_dur[t, k] = 1000·t + k and the duration `durationOf(t)` for the id at
// position t; the diffusion step returns `denoised` of the sample; F0 and energy give 2·f + 1 and
// −(2·f + 1) at curve position f; the decoder returns `waveformLength(bucket)` samples i / 1000.
// Every input is recorded by model kind, and every opened file name.
class ScriptedStore : public StyleTTS2ModelStore {
public:
    using StyleTTS2ModelStore::StyleTTS2ModelStore;

    // Becomes the number of positive logits among an id's 50, so only 0 to 50 can be expressed.
    // Position 0 is the leading pad id, not the caller's first token.
    std::function<int64_t(int64_t)> durationOf = [](int64_t) { return 2; };
    // Uses only the sample's length, not its values, so the estimate is the same ramp at every
    // noise level and the sampled style can be predicted: value 128 is 0.25 + 0.128 = 0.378.
    std::function<std::vector<float>(const std::vector<float>&)> denoised = [](const std::vector<float>& x) {
        std::vector<float> d(x.size());
        for (size_t i = 0; i < x.size(); ++i) d[i] = 0.25F + 0.001F * static_cast<float>(i);
        return d;
    };
    std::function<int64_t(int64_t)> waveformLength = [](int64_t bucket) { return 600 * bucket; };
    std::vector<std::string> missingOutputs;   // output names the scripts leave out
    std::vector<std::string> truncatedOutputs; // output names the scripts give 10 values only
    std::vector<std::string> nanOutputs;       // output names whose first value the scripts make NaN
    // Filled by `record` under text_predictor, diffusion, f0n_energy and decoder; each list is in
    // call order, so the diffusion entries follow the sampler's steps.
    std::map<std::string, std::vector<MLDictionaryFeatureProvider>> inputs;
    std::vector<std::string> opened;

protected:
    // Chooses a script from the file name alone, so no model file is read. The scripts capture
    // `this` and look at the hooks when they run, which lets a test change a hook after `load` but
    // requires the store to outlive the models it returns.
    Model openModel(const fs::path& location,
                    const platform::ml::MLModelConfiguration& configuration) override {
        const std::string name = location.stem().string();
        opened.push_back(name);
        const auto kind = name.substr(std::string("styletts2_").size());
        const std::string tail = kind.substr(kind.rfind('_') + 1);
        // The part after the last underscore is the bucket if it starts with a digit:
        // text_predictor_32 gives 32, while f0n_energy ends in "energy" and gives 0, which its
        // script doesn't use.
        const int64_t bucket = std::isdigit(static_cast<unsigned char>(tail[0])) ? std::stoll(tail) : 0;
        platform::ml::testing::ScriptedModel::Script script;
        if (kind.starts_with("text_predictor")) {
            // `bucket` is captured by value because the script runs after this function has
            // returned. The inner lambdas may capture by reference, as `floatArray` has finished
            // with them before it returns.
            script = [this, bucket](const MLFeatureProvider& in, MLState*) {
                record("text_predictor", in);
                MLDictionaryFeatureProvider out;
                put(out, "t_en", floatArray({1, 512, bucket}, [&](int64_t i) {
                        return static_cast<float>(i / bucket) + static_cast<float>(i % bucket) / 1000.0F;
                    }));
                put(out, "d", floatArray({1, bucket, 640}, [](int64_t i) {
                        return static_cast<float>(1000 * (i / 640) + i % 640);
                    }));
                put(out, "bert_dur", floatArray({1, bucket, 768}, [](int64_t i) {
                        return static_cast<float>(1000 * (i / 768) + i % 768);
                    }));
                // The first durationOf(t) logits of a row have sigmoid 1 and the others 0, so
                // their sum is the wanted duration exactly: 3 gives three ones and 47 zeros.
                put(out, "pred_dur_log", floatArray({1, bucket, 50}, [this](int64_t i) {
                        return i % 50 < durationOf(i / 50) ? kInf : -kInf;
                    }));
                return out;
            };
        } else if (kind.starts_with("diffusion")) {
            script = [this](const MLFeatureProvider& in, MLState*) {
                record("diffusion", in);
                const auto result = denoised(values(in, "x_noisy"));
                MLDictionaryFeatureProvider out;
                // The shape follows the hook's result instead of a fixed 256, so a test can return
                // an estimate of the wrong length and see it refused.
                put(out, "denoised", floatArray({1, static_cast<int64_t>(result.size())}, [&](int64_t i) {
                        return result[static_cast<size_t>(i)];
                    }));
                return out;
            };
        } else if (kind.starts_with("f0n")) {
            script = [this](const MLFeatureProvider& in, MLState*) {
                record("f0n_energy", in);
                MLDictionaryFeatureProvider out;
                // 8192 is two curve values for each of the 4096 frames `en` has room for. The
                // values carry on past the frames in use, so a curve that wasn't cut to
                // 2·frameCount would show nonzero numbers there.
                put(out, "F0",
                    floatArray({1, 8192}, [](int64_t i) { return static_cast<float>(2 * i + 1); }));
                put(out, "N",
                    floatArray({1, 8192}, [](int64_t i) { return -static_cast<float>(2 * i + 1); }));
                return out;
            };
        } else {
            script = [this, bucket](const MLFeatureProvider& in, MLState*) {
                record("decoder", in);
                MLDictionaryFeatureProvider out;
                put(out, "waveform", floatArray({1, waveformLength(bucket)}, [](int64_t i) {
                        return static_cast<float>(i) / 1000.0F;
                    }));
                return out;
            };
        }
        return std::make_shared<platform::ml::testing::ScriptedModel>(platform::ml::MLModelDescription{},
                                                                      script, configuration);
    }

private:
    // Gathers the features into a dictionary of its own, since the script gets only a reference to
    // the provider interface and the tests read the inputs after the synthesis has ended.
    void record(const std::string& kind, const MLFeatureProvider& in) {
        MLDictionaryFeatureProvider copy;
        for (const auto& name : in.featureNames()) copy.set(name, *in.featureValue(name));
        inputs[kind].push_back(copy);
    }
    // Passes an output through the fault lists in a fixed order: a missing name is dropped at
    // once, a truncated one is replaced by ten ones, and the NaN is written last, so a name in
    // both later lists comes out short and with a NaN.
    void put(MLDictionaryFeatureProvider& out, const std::string& name, MLMultiArray array) const {
        if (std::find(missingOutputs.begin(), missingOutputs.end(), name) != missingOutputs.end()) return;
        if (std::find(truncatedOutputs.begin(), truncatedOutputs.end(), name) != truncatedOutputs.end())
            array = floatArray({1, 10}, [](int64_t) { return 1.0F; });
        // The NaN goes to index 0, which is why the expected errors say "value 0 of ...".
        if (std::find(nanOutputs.begin(), nanOutputs.end(), name) != nanOutputs.end())
            array.setValueAt(0, std::numeric_limits<double>::quiet_NaN());
        out.set(name, MLFeatureValue(std::move(array)));
    }
};

class StyleTTS2SynthesizerTest : public ::testing::Test {
protected:
    // The store already exists when this runs, but it is loaded only once the bundle is on disk;
    // loading before the loop would find no models.
    void SetUp() override {
        // Only existence counts for the bundle check: empty folders and files do.
        for (const auto& name : ModelNames::StyleTTS2::requiredModels()) {
            const fs::path path = root.path() / "Models" / "styletts2" / name;
            if (path.extension() == ".mlmodelc")
                fs::create_directories(path);
            else
                platform::testing::writeFileBytes(path, "{}");
        }
        (void)store.load();
    }

    // 256 distinct values, 0.5 to 255.5, so a style taken from the wrong half can't pass: the
    // first 128 end at 127.5 and the rest start at 128.5. All are exact floats and can be compared
    // with ==.
    static std::vector<float> voice() {
        std::vector<float> v(256);
        for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5F + static_cast<float>(i);
        return v;
    }

    // The order of these members matters: the store is built from the folder's path and the
    // synthesizer keeps a reference to the store, so each must be built before, and destroyed
    // after, the one below it.
    platform::testing::TemporaryFolder root{"styletts2-synth"};
    ScriptedStore store{root.path()};
    Synth synthesizer{store};
};

TEST_F(StyleTTS2SynthesizerTest, FeedsEachModelTheBucketedAlignedArraysAndTrimsTheWaveform) {
    // Ids 0, 5, 7 last 1, 2 and 3 frames: alignment 0 1 1 2 2 2, shifted one frame later 0 0 1 1 2 2.
    store.durationOf = [](int64_t t) { return t + 1; };
    const auto v = voice();
    // Alpha 0 and beta 1 pull the two style halves apart: the acoustic half must be the voice's
    // own and the prosodic half the sampled one, so swapped weights or halves fail the checks
    // below.
    const Synth::Options options{.diffusionSteps = 2, .alpha = 0.0F, .beta = 1.0F, .randomSeed = 7};
    platform::system::LogCapture log;
    const auto samples = synthesizer.synthesize(std::vector<int32_t>{5, 7}, v, options);

    const auto& predictor = store.inputs["text_predictor"].at(0);
    auto tokens = values(predictor, "tokens");
    ASSERT_EQ(tokens.size(), 32u);
    EXPECT_EQ(std::vector<float>(tokens.begin(), tokens.begin() + 4), (std::vector<float>{0, 5, 7, 0}));
    EXPECT_EQ(values(predictor, "style"), std::vector<float>(v.begin(), v.begin() + 128));

    // Three denoiser calls at the schedule's levels and the midpoint; the conditioning is the same.
    const auto& steps = store.inputs["diffusion"];
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_FLOAT_EQ(values(steps[0], "sigma")[0], 3.0F);
    // The midpoint is the geometric mean of the two levels around it: √(3 · 0.0001) ≈ 0.0173205.
    // Two diffusion steps therefore cost three denoiser calls.
    EXPECT_NEAR(values(steps[1], "sigma")[0], 0.0173205F, 1e-6F);
    EXPECT_FLOAT_EQ(values(steps[2], "sigma")[0], 9.99999975e-05F);
    const auto noise = StyleTTS2Noise::makeNoise(256, 7);
    const auto firstSample = values(steps[0], "x_noisy");
    // The sampler starts from the seeded noise scaled by the first sigma, 3. A stride of 17 visits
    // indices 0 to 255, both ends included.
    for (size_t i = 0; i < 256; i += 17) EXPECT_EQ(firstSample[i], noise[i] * 3.0F);
    const auto embedding = values(steps[0], "embedding");
    ASSERT_EQ(embedding.size(), 512u * 768u);
    // Row 2, column 5 of the scripted bert_dur is 1000·2 + 5. Row 3 is the first past the three
    // ids; the predictor returned 3000 there, so the zero shows that padding rows don't reach the
    // sampler.
    EXPECT_EQ(embedding[2 * 768 + 5], 2005.0F);
    EXPECT_EQ(embedding[3 * 768], 0.0F);
    EXPECT_EQ(values(steps[2], "features"), v);

    // F0 and energy: en[c, f] = d of the frame's shifted id, zeros past frame 6; the prosodic
    // style is the sampled one (beta 1), whose estimate the script fixes.
    const auto& f0n = store.inputs["f0n_energy"].at(0);
    const auto en = values(f0n, "en");
    ASSERT_EQ(en.size(), 640u * 4096u);
    const int64_t shifted[] = {0, 0, 1, 1, 2, 2};
    for (int64_t c : {0, 1, 639})
        for (int64_t f = 0; f < 6; ++f)
            EXPECT_EQ(en[static_cast<size_t>(c * 4096 + f)], 1000.0F * shifted[f] + c);
    // Channel 0 at the first unused frame. Had the last id's run been carried on, this would be
    // 2000.
    EXPECT_EQ(en[6], 0.0F);
    const auto prosodic = values(f0n, "s");
    for (size_t i = 0; i < 128; i += 31) EXPECT_NEAR(prosodic[i], 0.25F + 0.001F * (128 + i), 1e-5F);

    // Decoder: bucket 256, asr[c, f] = t_en of the shifted id, the curves' first 12 values then
    // zeros, the acoustic style the voice's own (alpha 0).
    const auto& decoder = store.inputs["decoder"].at(0);
    const auto asr = values(decoder, "asr");
    ASSERT_EQ(asr.size(), 512u * 256u);
    for (int64_t f = 0; f < 6; ++f)
        EXPECT_FLOAT_EQ(asr[static_cast<size_t>(3 * 256 + f)], 3.0F + shifted[f] / 1000.0F);
    EXPECT_EQ(asr[6], 0.0F);
    const auto f0 = values(decoder, "F0_curve");
    const auto energy = values(decoder, "N");
    ASSERT_EQ(f0.size(), 512u);
    // Six frames take 12 curve values; index 11 holds 2·11 + 1 = 23, and the 25 that the script
    // put at index 12 must have been replaced by zero.
    EXPECT_EQ(f0[11], 23.0F);
    EXPECT_EQ(f0[12], 0.0F);
    EXPECT_EQ(energy[11], -23.0F);
    EXPECT_EQ(energy[12], 0.0F);
    EXPECT_EQ(values(decoder, "s"), std::vector<float>(v.begin(), v.begin() + 128));

    // 600 samples per frame less the 50-sample tail.
    ASSERT_EQ(samples.size(), 3550u);
    EXPECT_EQ(samples[3549], 3.549F);
    EXPECT_EQ(store.opened,
              (std::vector<std::string>{"styletts2_text_predictor_32", "styletts2_diffusion_step_512",
                                        "styletts2_f0n_energy", "styletts2_decoder_256"}));
    EXPECT_EQ(log.messages().back(), "Synthesized 3 tokens \u2192 T_mel=6 \u2192 3550 samples (0.15s)");
}

TEST_F(StyleTTS2SynthesizerTest, PicksTheSmallestBucketsAndRefusesWhatNoBucketHolds) {
    struct Case {
        // Ids passed by the caller. The leading pad adds one, so 31 just fills the 32 bucket and
        // 32 needs the next.
        int64_t tokens;
        std::function<int64_t(int64_t)> durationOf;
        std::string predictor;
        std::string decoder; // empty when the synthesis fails
        std::string error;
    };
    const auto two = [](int64_t) { return 2; };
    // The cases sit on both sides of a bucket edge. 63 tokens make 64 ids: at 4 frames each they
    // need 256, and one extra frame makes 257 and moves the decoder to 512. With 127 tokens, 33 +
    // 127 · 32 = 4097 frames, one more than the largest decoder holds.
    const std::vector<Case> cases = {
        {31, two, "styletts2_text_predictor_32", "styletts2_decoder_256", ""},
        {32, two, "styletts2_text_predictor_64", "styletts2_decoder_256", ""},
        {511, two, "styletts2_text_predictor_512", "styletts2_decoder_1024", ""},
        {63, [](int64_t) { return 4; }, "styletts2_text_predictor_64", "styletts2_decoder_256", ""},
        {63, [](int64_t t) { return t == 0 ? 5 : 4; }, "styletts2_text_predictor_64", "styletts2_decoder_512",
         ""},
        {127, [](int64_t t) { return t == 0 ? 33 : 32; }, "styletts2_text_predictor_128", "",
         "StyleTTS2 processing failed: T_mel 4097 exceeds largest decoder bucket 4096"},
        {512, two, "", "",
         "StyleTTS2 processing failed: input length 513 exceeds largest text_predictor bucket 512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokens);
        ScriptedStore scripted{root.path()};
        (void)scripted.load();
        scripted.durationOf = c.durationOf;
        scripted.waveformLength = [](int64_t) { return 40; };
        Synth synth{scripted};
        const std::vector<int32_t> tokens(static_cast<size_t>(c.tokens), 9);
        const Synth::Options options{.diffusionSteps = 1, .alpha = 0.5F, .beta = 0.5F, .randomSeed = 1};
        // The size check inside runs only if nothing is thrown, so a failing case is judged by its
        // error alone.
        const auto error = thrown<StyleTTS2Error>([&] {
            // A waveform shorter than 51 samples is returned whole.
            EXPECT_EQ(synth.synthesize(tokens, voice(), options).size(), 40u);
        });
        // A refusal must also stop the model loading: with too many frames only the predictor has
        // been opened, and with too many ids nothing has.
        std::vector<std::string> expected;
        if (!c.predictor.empty()) expected.push_back(c.predictor);
        if (!c.decoder.empty()) {
            expected.insert(expected.end(),
                            {"styletts2_diffusion_step_512", "styletts2_f0n_energy", c.decoder});
            EXPECT_FALSE(error);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::processingFailed);
            EXPECT_EQ(error->description(), c.error);
        }
        EXPECT_EQ(scripted.opened, expected);
    }
}

// Every input the synthesizer refuses before a model runs, and every model output it refuses:
// nothing non-finite, short or missing becomes audio.
TEST_F(StyleTTS2SynthesizerTest, RefusesBadInputsAndMissingOrShortModelOutputs) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const Synth::Options good{.diffusionSteps = 1, .alpha = 1.0F, .beta = 1.0F, .randomSeed = 3};
    const auto withSteps = [&](int64_t steps) {
        auto options = good;
        options.diffusionSteps = steps;
        return options;
    };
    auto alphaNaN = good;
    alphaNaN.alpha = nan;
    auto betaInfinite = good;
    betaInfinite.beta = -kInf;
    auto nanVoice = std::vector<float>(256, 0.1F);
    nanVoice[200] = nan;
    const auto none = [](ScriptedStore&) {};
    // The returned function keeps its own copy of the names, because it is called long after this
    // lambda's parameter is gone.
    const auto nanIn = [](std::vector<std::string> names) {
        return [names](ScriptedStore& s) { s.nanOutputs = names; };
    };
    struct Case {
        std::string name;
        std::function<void(ScriptedStore&)> arrange;
        std::vector<float> voice;
        Synth::Options options;
        StyleTTS2Error::Kind kind;
        std::string description;
    };
    const auto invalid = StyleTTS2Error::Kind::invalidConfiguration;
    const auto failed = StyleTTS2Error::Kind::processingFailed;
    const std::vector<float> voice(256, 0.1F);
    // The counts in the messages follow from one token, so two ids in bucket 32 at two frames
    // each. The id-major outputs need 2 · 640 = 1280 and 2 · 768 = 1536 values. The channel-major
    // t_en is read up to index 511 · 32 + 1 = 16353, so it needs 16354. Four frames give 8 curve
    // values, while the waveform is checked over its whole 256 · 600 = 153600 samples.
    const std::vector<Case> cases = {
        {"voice", none, std::vector<float>(255, 0.1F), good, invalid,
         "StyleTTS2 invalid configuration: voice style must hold 256 values, got 255"},
        {"voice of a NaN", none, nanVoice, good, invalid,
         "StyleTTS2 invalid configuration: voice style must be finite, but value 200 of 256 is NaN"},
        {"steps", none, voice, withSteps(0), invalid,
         "StyleTTS2 invalid configuration: diffusion steps must lie in 1...100, got 0"},
        {"steps past the limit", none, voice, withSteps(101), invalid,
         "StyleTTS2 invalid configuration: diffusion steps must lie in 1...100, got 101"},
        {"steps that no vector holds", none, voice, withSteps(std::numeric_limits<int64_t>::max()), invalid,
         "StyleTTS2 invalid configuration: diffusion steps must lie in 1...100, got 9223372036854775807"},
        {"alpha", none, voice, alphaNaN, invalid,
         "StyleTTS2 invalid configuration: alpha must be a finite number, got nan"},
        {"beta", none, voice, betaInfinite, invalid,
         "StyleTTS2 invalid configuration: beta must be a finite number, got -inf"},
        {"t_en", [](ScriptedStore& s) { s.missingOutputs = {"bert_dur"}; }, voice, good, failed,
         "StyleTTS2 processing failed: text_predictor: missing one of t_en/d/pred_dur_log/bert_dur outputs"},
        // Fewer values than the bucket's shape: refused rather than read past the end.
        {"short d", [](ScriptedStore& s) { s.truncatedOutputs = {"d"}; }, voice, good, failed,
         "StyleTTS2 processing failed: text_predictor: d has 10 values, expected at least 1280"},
        {"short t_en", [](ScriptedStore& s) { s.truncatedOutputs = {"t_en"}; }, voice, good, failed,
         "StyleTTS2 processing failed: text_predictor: t_en has 10 values, expected at least 16354"},
        {"NaN bert_dur", nanIn({"bert_dur"}), voice, good, failed,
         "StyleTTS2 processing failed: text_predictor: bert_dur is not finite: value 0 of 1536 is NaN"},
        {"denoised", [](ScriptedStore& s) { s.missingOutputs = {"denoised"}; }, voice, good, failed,
         "StyleTTS2 processing failed: diffusion_step: missing denoised output"},
        {"short denoised",
         [](ScriptedStore& s) {
             s.denoised = [](const std::vector<float>&) { return std::vector<float>(255, 0.0F); };
         },
         voice, good, failed,
         "StyleTTS2 processing failed: diffusion_step: denoised output has 255 values, expected 256"},
        {"NaN denoised", nanIn({"denoised"}), voice, good, failed,
         "StyleTTS2 processing failed: diffusion_step: denoised is not finite: value 0 of 256 is NaN"},
        {"F0", [](ScriptedStore& s) { s.missingOutputs = {"N"}; }, voice, good, failed,
         "StyleTTS2 processing failed: f0n_energy: missing F0/N output"},
        {"NaN F0", nanIn({"F0"}), voice, good, failed,
         "StyleTTS2 processing failed: f0n_energy: F0 is not finite: value 0 of 8 is NaN"},
        {"waveform", [](ScriptedStore& s) { s.missingOutputs = {"waveform"}; }, voice, good, failed,
         "StyleTTS2 processing failed: decoder: missing waveform output"},
        {"NaN waveform", nanIn({"waveform"}), voice, good, failed,
         "StyleTTS2 processing failed: decoder: waveform is not finite: value 0 of 153600 is NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStore scripted{root.path()};
        (void)scripted.load();
        // The faults are set after `load` and before the synthesis; the scripts consult the lists
        // on each run.
        c.arrange(scripted);
        Synth synth{scripted};
        const auto error = thrown<StyleTTS2Error>(
            [&] { (void)synth.synthesize(std::vector<int32_t>{4}, c.voice, c.options); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->description(), c.description);
        // `load` has already run by now, so an empty list shows both that loading the store opens
        // no model and that the options and voice are checked before the first one is requested.
        if (c.kind == StyleTTS2Error::Kind::invalidConfiguration) {
            EXPECT_TRUE(scripted.opened.empty());
        }
    }
}

TEST_F(StyleTTS2SynthesizerTest, TheSameSeedFeedsTheModelsTheSameNoiseAndNoSeedDiffers) {
    // Clears the records first, so that entry 0 is the first denoiser input of this run and not of
    // an earlier one on the shared store.
    const auto firstSample = [&](std::optional<int64_t> seed) {
        store.inputs.clear();
        (void)synthesizer.synthesize(std::vector<int32_t>{3}, voice(),
                                     {.diffusionSteps = 1, .alpha = 1.0F, .beta = 1.0F, .randomSeed = seed});
        return values(store.inputs["diffusion"].at(0), "x_noisy");
    };
    EXPECT_EQ(firstSample(11), firstSample(11));
    EXPECT_NE(firstSample(11), firstSample(12));
    // Without a seed, two runs could match only if all 256 noise values coincided.
    EXPECT_NE(firstSample(std::nullopt), firstSample(std::nullopt));
}

TEST(StyleTTS2SynthesizerSteps, DurationsAreRoundedSigmoidSumsOfAtLeastOneFrame) {
    struct Case {
        const char* name;
        std::vector<float> logits; // one id's 50 logits
        int64_t duration;
    };
    // Each leading zero logit adds exactly one half to the sum, so their number picks the value to
    // be rounded, provided `rest` adds 0 or 1 apiece.
    const auto row = [](int64_t zeros, float rest) {
        std::vector<float> r(50, rest);
        std::fill_n(r.begin(), zeros, 0.0F);
        return r;
    };
    // Five halves make 2.5, where rounding to even would give 2 instead of 3. At −100 the 50
    // sigmoids sum to practically nothing and round to 0, so the lower limit of one frame applies.
    const std::vector<Case> cases = {
        {"very negative", row(0, -100.0F), 1},
        {"all zero: 50 halves", row(50, 0.0F), 25},
        {"2.5 rounds away from zero", row(5, -kInf), 3},
        {"one half rounds up to one", row(1, -kInf), 1},
        {"saturated", row(0, kInf), 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Synth::predictDurations(c.logits, 1), std::vector<int64_t>{c.duration}) << c.name;

    auto nan = row(0, 1.0F);
    // One NaN in the middle of the row is enough; the message names the token, 0, and not the
    // logit's place, 7.
    nan[7] = std::numeric_limits<float>::quiet_NaN();
    const auto error = thrown<StyleTTS2Error>([&] { (void)Synth::predictDurations(nan, 1); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::processingFailed);
    EXPECT_EQ(error->description(),
              "StyleTTS2 processing failed: text_predictor: non-finite duration logits for token 0");
}

TEST(StyleTTS2SynthesizerSteps, AlignmentExpandsAndShiftsFeaturesFrameByFrame) {
    const auto alignment = Synth::buildAlignment(std::vector<int64_t>{1, 2, 3}, 6);
    EXPECT_EQ(alignment, (std::vector<int64_t>{0, 1, 1, 2, 2, 2}));

    // Two ids; "d" id-major (640 wide), "t_en" channel-major (512 channels).
    std::vector<float> d(2 * 640), tEn(512 * 2);
    // The two ids get values 1000 apart, and `tEn` below uses opposite signs, so a column taken
    // from the wrong id or a mixed-up layout is visible.
    for (int64_t c = 0; c < 640; ++c) d[c] = static_cast<float>(c), d[640 + c] = 1000.0F + c;
    for (int64_t c = 0; c < 512; ++c) tEn[2 * c] = -static_cast<float>(c), tEn[2 * c + 1] = 0.5F + c;
    // Durations can't produce this order, since a real alignment never goes back. It checks that
    // each frame is looked up by its own index.
    const std::vector<int64_t> frames{1, 0, 1};
    const auto en = Synth::expandTokenFeatures(d, frames);
    const auto asr = Synth::expandChannelFeatures(tEn, frames);
    ASSERT_EQ(en.size(), 640u * 3u);
    ASSERT_EQ(asr.size(), 512u * 3u);
    // With three frames, channel 7 occupies elements 21 to 23: id 1 gives 1007, id 0 gives 7, then
    // id 1 again.
    EXPECT_EQ(std::vector<float>(en.begin() + 3 * 7, en.begin() + 3 * 8),
              (std::vector<float>{1007, 7, 1007}));
    EXPECT_EQ(std::vector<float>(asr.begin() + 3 * 9, asr.begin() + 3 * 10),
              (std::vector<float>{9.5F, -9, 9.5F}));

    // Two channels of three frames, shifted in place. The 2 in third position shows that old
    // values are moved and not the 1 just written, and the second row starts again at 4, so the 3
    // doesn't spill over from the first.
    std::vector<float> rows{1, 2, 3, 4, 5, 6};
    Synth::shiftFramesRight(rows, 2, 3);
    EXPECT_EQ(rows, (std::vector<float>{1, 1, 2, 4, 4, 5}));
    std::vector<float> single{1, 2};
    Synth::shiftFramesRight(single, 2, 1);
    EXPECT_EQ(single, (std::vector<float>{1, 2}));
}

TEST(StyleTTS2SynthesizerSteps, BlendWeighsTheSampledStyleAgainstTheReference) {
    const std::vector<float> sampled{1, 2}, reference{3, 5};
    EXPECT_EQ(Synth::blendStyle(sampled, reference, 0.0F), reference);
    EXPECT_EQ(Synth::blendStyle(sampled, reference, 1.0F), sampled);
    // 0.25 · 1 + 0.75 · 3 = 2.5 and 0.25 · 2 + 0.75 · 5 = 4.25, both exact in binary, so plain
    // equality holds.
    EXPECT_EQ(Synth::blendStyle(sampled, reference, 0.25F), (std::vector<float>{2.5F, 4.25F}));
}

TEST(StyleTTS2SynthesizerSteps, ReadsHalfAndDoubleOutputsUpToTheLimit) {
    MLMultiArray half({1, 300}, MLMultiArrayDataType::float16);
    MLMultiArray wide({3}, MLMultiArrayDataType::float64);
    // Steps of 0.5 up to 149.5 fit a half float exactly, so the value at index 255 must come back
    // as 127.5 with no tolerance.
    for (int64_t i = 0; i < 300; ++i) half.setValueAt(i, 0.5 * static_cast<double>(i));
    for (int64_t i = 0; i < 3; ++i) wide.setValueAt(i, 0.1 * static_cast<double>(i));
    const auto fromHalf = Synth::readFloats(half, 256);
    ASSERT_EQ(fromHalf.size(), 256u);
    EXPECT_EQ(fromHalf[255], 127.5F);
    // Three elements are fewer than the limit of 256, so all are returned, each double rounded to
    // the nearest float.
    EXPECT_EQ(Synth::readFloats(wide, 256), (std::vector<float>{0.0F, 0.1F, 0.2F}));
}

} // namespace
} // namespace corvandeli
