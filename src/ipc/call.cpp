/*
 * Reads an invoke's body either as JSON arguments or as one binary frame, and passes a finished
 * Answer on to the resolver. Argument lookups share a single parse held in args_, while frame()
 * moves the body out, so a command takes one route or the other.
 */
#include "ipc/call.h"

namespace ipc {

Result<const common::json::Value*> Call::lookup(std::string_view key) {
    if (invoke_.bytes_body) {
        return common::fail(invalid(key, "command " + invoke_.command + " expected a value for key " +
                                             std::string(key) + " but the IPC call used a bytes payload"));
    }
    if (!args_) {
        args_ = common::json::parse(invoke_.body);
        // The parsed arguments hold everything the command reads; a large text (a PDF's base64) is not kept twice.
        std::string().swap(invoke_.body);
    }
    // A parse error stays in args_ too, so a later lookup repeats it under its own key instead of
    // parsing the emptied body.
    if (!*args_) return common::fail(invalid(key, args_->error()));
    const auto& object = args_->value();
    // Valid JSON that is no object, such as [], counts as having no keys: arg reports a missing
    // key and optional yields nothing.
    if (!object.is_object()) return static_cast<const common::json::Value*>(nullptr);
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

std::string Call::invalid(std::string_view key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + invoke_.command + "`: " + reason;
}

Result<Frame> Call::frame() {
    auto bytes = TRY(payload_bytes(invoke_.bytes_body, std::move(invoke_.body)));
    invoke_.body.clear();
    return Frame::decode_in_place(std::move(bytes));
}

Answer Answer::frame(const common::json::Value& header, std::string body) {
    return Answer(Kind::bytes, Frame::encode_head(header), std::move(body));
}

Answer Answer::frame(const common::json::Value& header, std::shared_ptr<platform::StreamedBody> body) {
    return Answer(Kind::bytes, Frame::encode_head(header), {}, std::move(body));
}

void Answer::send(const platform::InvokeResolver& resolver, Result<Answer> answer) {
    if (!answer) return resolver.fail_text(answer.error());
    switch (answer->kind_) {
        case Kind::json: return resolver.json(std::move(answer->text_));
        case Kind::bytes:
            // Plain bytes leave rest_ empty and streamed_ null; a frame fills one of the two.
            return resolver.bytes(std::move(answer->text_), std::move(answer->rest_), std::move(answer->streamed_));
        case Kind::fail_json: return resolver.fail(std::move(answer->text_));
    }
}

}  // namespace ipc
