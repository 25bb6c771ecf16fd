#pragma once

// The services of the running program: capture through the sound server, the on-device engine,
// the backend clients of the signed-in account, the transcript writer and recording store,
// transcript rewrites on the files' write queues, and the live and offline speaker labels.

#include "app/session/SessionServices.hpp"
#include "app/settings/TranscriberSettings.hpp"
#include "app/transcripts/TranscriptFileQueues.hpp"

#include <filesystem>

namespace sorabeni {

// `settings` and `queues` must outlive the services. `recordingsRoot` holds the sessions'
// recording folders.
[[nodiscard]] AppStateServices liveAppStateServices(TranscriberSettings& settings,
                                                    TranscriptFileQueues& queues,
                                                    std::filesystem::path recordingsRoot);

} // namespace sorabeni
