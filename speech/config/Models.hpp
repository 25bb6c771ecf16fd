#pragma once

// The speech package's shared configuration, model and result types in one include.

#include "speech/config/Constants.hpp"
#include "speech/config/DecodingInputs.hpp"
#include "speech/config/DecodingOptions.hpp"
#include "speech/config/ModelSupport.hpp"
#include "speech/config/ModelVariant.hpp"
#include "speech/config/ResultWriting.hpp"
#include "speech/config/TextUtilities.hpp"
#include "speech/config/TranscriptionResult.hpp"
#include "speech/config/TranscriptionTimings.hpp"
#include "speech/config/TranscriptionUtilities.hpp"
#include "speech/config/VelonskritConfig.hpp"
#include "speech/config/WhisperError.hpp"
