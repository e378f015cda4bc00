// answer.h — what a page command answers: a JSON value, a reply frame, plain bytes, or a failure.
//
// A main-thread or pool command returns `Result<Answer>`; its failure text becomes the page's rejection (a JSON
// string), and `fail_json` carries the few failures that are objects. The dispatcher sends the answer, so a command
// can neither forget to answer nor answer twice. A frame keeps its body apart from the encoded header, and both go
// to the window shell without being joined; a streamed frame's body goes on arriving after the answer was sent.
// Plain values; any thread.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "platform/invoke.h"

#include <string>

namespace ipc {

class Answer {
public:
    enum class Kind { json, bytes, fail_json };

    static Answer json(const common::json::Value& value) { return Answer(Kind::json, common::json::dump(value)); }
    static Answer null() { return Answer(Kind::json, "null"); }
    // A JSON text the command wrote itself (one compact JSON value), for answers too large to build as a tree.
    static Answer json_text(std::string text) { return Answer(Kind::json, std::move(text)); }
    // A reply frame, its body sent as it is, behind the encoded header.
    static Answer frame(const common::json::Value& header, std::string body);
    // A reply frame whose body follows the header as it arrives.
    static Answer frame(const common::json::Value& header, std::shared_ptr<platform::StreamedBody> body);
    static Answer bytes(std::string data) { return Answer(Kind::bytes, std::move(data)); }
    // A failure that crosses the IPC as a JSON value rather than a plain text.
    static Answer fail_json(const common::json::Value& value) {
        return Answer(Kind::fail_json, common::json::dump(value));
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    // Sends it; a failure is sent as its text.
    static void send(const platform::InvokeResolver& resolver, Result<Answer> answer);

private:
    Answer(Kind kind, std::string text, std::string rest = {}, std::shared_ptr<platform::StreamedBody> streamed = {})
        : kind_(kind), text_(std::move(text)), rest_(std::move(rest)), streamed_(std::move(streamed)) {}
    Kind kind_;
    std::string text_;                                  // the JSON text, or the bytes (a frame's encoded header)
    std::string rest_;                                  // a frame's body
    std::shared_ptr<platform::StreamedBody> streamed_;  // or a frame's body still to come
};

inline Answer null() { return Answer::null(); }
inline Answer json_text(std::string text) { return Answer::json_text(std::move(text)); }
inline Answer json(const common::json::Value& value) { return Answer::json(value); }
inline Answer frame(const common::json::Value& header, std::string body) {
    return Answer::frame(header, std::move(body));
}
inline Answer frame(const common::json::Value& header, std::shared_ptr<platform::StreamedBody> body) {
    return Answer::frame(header, std::move(body));
}
inline Answer bytes(std::string data) { return Answer::bytes(std::move(data)); }
inline Answer fail_json(const common::json::Value& value) { return Answer::fail_json(value); }

}  // namespace ipc
