/*
 * Keeps one optional language choice for the process and maps locale tags to and from the enum
 * through one packed string. load fills the choice from the file, set_tolvo_language changes
 * memory first and the file second, and effective falls back to the system's locale while the
 * choice is empty. A change takes file_lock first and the reader-writer lock briefly inside it, so
 * readers never wait for the disk.
 */
#include "platform/locale.h"

#include "common/files.h"
#include "common/log.h"
#include "common/text.h"

#include <glib.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

namespace locale {
namespace {

// Two letters per language in the order of the enum: nb has value 5, so its tag starts at offset
// 10. A new language must go at the same place in both.
constexpr std::string_view tags = "endeesfritnbnlpl";
constexpr const char* file_name = "ui-language";

std::shared_mutex lock;
std::optional<Language> current;
// Held across a whole change, memory and file, so the file ends with the value set last (and two writers never share
// the temporary file).
std::mutex file_lock;

}  // namespace

std::string_view tag(Language language) { return tags.substr(static_cast<std::size_t>(language) * 2, 2); }

// Only the part before the first "-" or "_" counts: "nl_NL.UTF-8" becomes "nl", while "_de" leaves
// nothing and gives English.
Language from_tag(std::string_view text) {
    auto end = text.find_first_of("-_");
    std::string part = common::ascii_lower(text.substr(0, end));
    if (part.empty()) return Language::en;
    if (part.size() != 2) return Language::en;
    if (part == "no" || part == "nn") part = "nb";
    // Stepping by whole pairs keeps letters of two neighbours, such as the "nd" at offset 1, from
    // matching.
    for (std::size_t i = 0; i < tags.size() / 2; ++i) {
        if (tags.substr(i * 2, 2) == part) return static_cast<Language>(i);
    }
    return Language::en;
}

std::optional<Language> tolvo_language() {
    std::shared_lock guard(lock);
    return current;
}

Language system_language() {
    // The first name is the most preferred; "C" and "POSIX" are no language and map to English by the rule.
    const char* const* names = g_get_language_names();
    return names && names[0] ? from_tag(names[0]) : Language::en;
}

Language effective() { return tolvo_language().value_or(system_language()); }

bool set_tolvo_language(const std::filesystem::path& data_folder, Language language) {
    std::lock_guard writing(file_lock);
    std::optional<Language> previous;
    {
        std::unique_lock guard(lock);
        previous = current;
        current = language;
    }
    if (previous == language) return false;

    std::error_code ec;
    std::filesystem::create_directories(data_folder, ec);
    if (!ec) {
        auto replaced = common::replace_file(data_folder / file_name, tag(language), 0666);
        if (!replaced) ec = replaced.error().code;
    }
    if (ec) {
        static auto log = logging::target("tolvo_desktop_lib::locale");
        log->warn("saving the UI language failed: {}", ec.message());
    }
    // An earlier choice differed, so the effective language changed. A first choice is measured
    // against the system's: with a German system, de gives false and fr true.
    if (previous) return true;
    return language != system_language();
}

void load(const std::filesystem::path& data_folder) {
    std::optional<Language> loaded;
    if (auto read = common::read_file(data_folder / file_name)) {
        const std::string& text = *read;
        // The character functions below need valid UTF-8, so other content counts as nothing
        // stored.
        if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
            // Unicode white space at both ends, as g_unichar_isspace sees it.
            const char* begin = text.data();
            const char* end = text.data() + text.size();
            while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
            while (end > begin) {
                const char* last = g_utf8_find_prev_char(begin, end);
                if (!last || !g_unichar_isspace(g_utf8_get_char(last))) break;
                end = last;
            }
            // A blank file leaves the choice empty, but an unknown tag such as "xx" stores
            // English.
            if (end > begin) loaded = from_tag(std::string_view(begin, static_cast<std::size_t>(end - begin)));
        }
    }
    std::unique_lock guard(lock);
    current = loaded;
}

}  // namespace locale
