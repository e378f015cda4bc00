// texts.h — the native texts of the agent windows and the gateway's notifications, in the eight interface
// languages: the menu label, the two window titles and the three notifications (a client asks for access, a tool
// waits for the user's confirmation, a client is connected).
//
// A Text is a row of fixed tables and knows its language's two-letter tag. Names are placed into the notification
// texts as they are; nothing here is markup. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace agent::ui {

struct Text {
    std::string_view language;  // "en", "de", "es", "fr", "it", "nb", "nl" or "pl"
    std::string_view menu_label;
    std::string_view settings_title;
    std::string_view pairing_title;

    std::string asks(std::string_view client) const;
    std::string confirm(std::string_view client, std::string_view tool) const;
    std::string connected(std::string_view client) const;

    // The texts of the language with that two-letter tag; English for any other text.
    static Text of(std::string_view tag);

private:
    explicit Text(std::size_t row);
    std::size_t row_;
};

}  // namespace agent::ui
