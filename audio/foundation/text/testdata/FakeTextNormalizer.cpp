// A stand-in for the native text normaliser, loaded by the tests into the process's namespace:
// it upper-cases its input (null for the text "fail"), and keeps rules in a map.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string>& rules() {
    static std::map<std::string, std::string> table;
    return table;
}

char* copyOf(const std::string& text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

char* upper(const char* input, const char* prefix) {
    std::string text(input);
    if (text == "fail") return nullptr;
    if (const auto rule = rules().find(text); rule != rules().end()) return copyOf(rule->second);
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return copyOf(prefix + text);
}

} // namespace

extern "C" {
char* nemo_normalize(const char* input) {
    return upper(input, "");
}
char* nemo_normalize_sentence(const char* input) {
    return upper(input, "S:");
}
char* nemo_normalize_sentence_with_max_span(const char* input, uint32_t span) {
    const std::string prefix = "S" + std::to_string(span) + ":";
    return upper(input, prefix.c_str());
}
void nemo_free_string(char* text) {
    std::free(text);
}
const char* nemo_version() {
    return "fake-1.0";
}
void nemo_add_rule(const char* spoken, const char* written) {
    rules()[spoken] = written;
}
int32_t nemo_remove_rule(const char* spoken) {
    return rules().erase(spoken) > 0 ? 1 : 0;
}
void nemo_clear_rules() {
    rules().clear();
}
uint32_t nemo_rule_count() {
    return static_cast<uint32_t>(rules().size());
}
}
