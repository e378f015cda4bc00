// locale.h — the user-interface language of the program's own texts.
//
// Eight languages, in a fixed order that every per-language text table uses as its index. The page chooses the
// language (command ui_language); the choice is kept process-wide and in the file "ui-language" in the data
// folder (the two letters of the tag, nothing else), written by common's atomic replace so that a crash leaves the
// old choice or the new one. Until the page has chosen, native texts follow the system locale by the same mapping.
// The current value sits behind a reader-writer lock held only for copying it; file work happens outside that lock,
// under one that keeps changes in order. Safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace locale {

enum class Language { en, de, es, fr, it, nb, nl, pl };

// Any language tag ("de-CH", "nb_NO", "EN-us") to a language; an unknown tag gives English. Never fails.
Language from_tag(std::string_view tag);
std::string_view tag(Language language);

// The stored language, empty while the page has chosen none.
std::optional<Language> tolvo_language();

// Stores the language in memory and in "ui-language" in `data_folder`; true when the language native texts use
// changed. A failed write is logged and the value still applies for this run.
bool set_tolvo_language(const std::filesystem::path& data_folder, Language language);

// Reads "ui-language" once at start; a missing or unreadable file leaves none stored.
void load(const std::filesystem::path& data_folder);

// What the system's locale maps to: the first locale name the system reports, English when it reports none.
Language system_language();

// The stored language, else the system's.
Language effective();

}  // namespace locale
