// dispatch.cpp — the op table of the page's peer calls. See dispatch.h.
//
// Each op is one function below; the table at the end names them. Replies are {header, body}, the body empty but
// for a "read" that delivered a message.
#include "peer/dispatch.h"

#include "peer/wire.h"

#include <fmt/format.h>

namespace zelk::dispatch {
namespace {

using common::json::Value;

Value empty_object() { return Value::object(); }

Reply header_only(Value header) { return Reply{std::move(header), {}}; }

// A member of the header, or null when the header has none (or is no object).
const Value* member(const Value& header, const char* name) {
    // Checked before find, so a header that is an array or a string reads as one without members.
    if (!header.is_object()) return nullptr;
    auto found = header.find(name);
    return found == header.end() ? nullptr : &*found;
}

// A value of another type counts as absent: "mdns": "no" gives the fallback, which for mdns is
// true.
bool flag(const Value& header, const char* name, bool fallback) {
    auto found = member(header, name);
    return found && found->is_boolean() ? found->get<bool>() : fallback;
}

Value opened_json(const OpenedStream& opened) {
    Value out = Value::object();
    out["id"] = opened.id;
    out["remoteEndpointId"] = opened.remote_endpoint_id;
    return out;
}

// Hands a node operation's answer to the page as a reply with an empty body.
template <class T, class Make>
Done<T> replying(Done<Reply> done, Make make) {
    // Both callables are moved into the returned closure, because the node may answer long after
    // the op's own function has returned.
    return [done = std::move(done), make = std::move(make)](Result<T> result) {
        if (!result) return done(std::move(result).failure());
        // A void result has no value to pass on, so make is called without an argument.
        if constexpr (std::is_void_v<T>) {
            done(header_only(make()));
        } else {
            done(header_only(make(std::move(*result))));
        }
    };
}

template <class T>
void answer_sync(const Done<Reply>& done, Result<T> result, Value header) {
    if (!result) return done(std::move(result).failure());
    done(header_only(std::move(header)));
}

}  // namespace

std::string alpn(const Value& header) {
    auto found = member(header, "alpn");
    // An empty string is treated like a missing one, so "alpn": "" gives the default.
    if (found && found->is_string() && !found->get_ref<const std::string&>().empty()) return found->get<std::string>();
    return std::string(default_alpn);
}

Result<std::string> arg_str(const Value& header, std::string_view name) {
    // The string is built because member needs a terminated name, which a string_view does not
    // promise. A value of the wrong type ends in the same "missing" failure as no value.
    auto found = member(header, std::string(name).c_str());
    if (found && found->is_string()) return found->get<std::string>();
    return common::fail("missing " + std::string(name));
}

void Dispatcher::current(Slot then) {
    // Holding self keeps the dispatcher alive until the lock is granted.
    lock_->lock(executor_, [self = shared_from_this(), then = std::move(then)](common::AsyncLock::Guard guard) {
        auto node = self->node_;
        // Released before the op runs, so a long read or accept does not hold up a later bind. The
        // copied reference keeps the node object alive even if that bind replaces it in the slot.
        guard.release();
        then(std::move(node));
    });
}

void Dispatcher::endpoint(Done<Reply> done, Slot then) {
    current([done = std::move(done), then = std::move(then)](std::shared_ptr<Node> node) {
        if (!node) return done(common::fail("Zelk is not bound yet"));
        then(std::move(node));
    });
}

void Dispatcher::bind(const Value& header, std::string body, Done<Reply> done) {
    // Checked before the lock is asked for, so a bad key fails at once and leaves a bound node
    // untouched.
    if (body.size() != key_bytes) {
        return done(common::fail(fmt::format("Zelk secret key must be {} bytes, got {}", key_bytes, body.size())));
    }
    // The key has to be built here, ahead of the fill that overwrites body with zeros.
    BindRequest request{SecretKey(body), flag(header, "mdns", true), flag(header, "lanOnly", false)};
    std::fill(body.begin(), body.end(), '\0');
    lock_->lock(executor_, [self = shared_from_this(), request = std::move(request),
                            done = std::move(done)](common::AsyncLock::Guard guard) mutable {
        // The bind finishes in callbacks that run after this function returns. They are copied
        // along the way, so they share one guard through a pointer, and each way out has to
        // release it; a path that did not would leave later ops waiting.
        auto held = std::make_shared<common::AsyncLock::Guard>(std::move(guard));
        auto answer = [self, held, done](const std::shared_ptr<Node>& node) {
            Value out = Value::object();
            out["endpointId"] = id_text(node->endpoint_id());
            auto port = node->port();
            // A node without a port gives "port": null, so the key is present either way.
            out["port"] = port ? Value(*port) : Value(nullptr);
            // The slot is in its final state by now, so waiting ops may go ahead before the page
            // is answered.
            held->release();
            done(header_only(std::move(out)));
        };
        auto fresh = [self, held, done, answer, request] {
            self->bind_(request, [self, held, done, answer](Result<std::shared_ptr<Node>> bound) {
                // The slot is empty at this point: there was no node, or the retire callback has
                // dropped it. A failure therefore leaves the dispatcher unbound.
                if (!bound) {
                    held->release();
                    return done(std::move(bound).failure());
                }
                // Stored before answer releases the lock, so the ops queued behind this bind find
                // the new node.
                self->node_ = *bound;
                answer(*bound);
            });
        };
        // This local reference keeps the old node alive even when retire runs its callback at once
        // and the slot's reference is dropped inside it.
        auto node = self->node_;
        // The mDNS test works one way: a node that has it on serves a request without it, but a
        // node that has it off is rebuilt for a request that wants it. It asks what the node
        // reports, not what was requested earlier, so a further bind tries again after mDNS failed
        // to start.
        if (node && node->bound_with(request.key) && node->lan_only() == request.lan_only &&
            !(request.mdns && !node->mdns())) {
            auto reset = node->reset();
            // A failed reset does not empty the slot; the node stays bound and later ops still
            // reach it.
            if (!reset) {
                held->release();
                return done(std::move(reset).failure());
            }
            return answer(node);
        }
        if (!node) return fresh();
        // The new bind starts from the retire callback, so the old node has finished closing
        // before another one is made.
        node->retire([self, fresh] {
            self->node_.reset();
            fresh();
        });
    });
}

// op is a view and is read before this function returns; no deferred callback may capture it. The
// same goes for the header reference, which the callbacks below copy or take values from first.
void Dispatcher::call(std::string_view op, const Value& header, std::string body, Done<Reply> done) {
    if (op == "bind") return bind(header, std::move(body), std::move(done));
    if (op == "status") {
        return current([done](std::shared_ptr<Node> node) {
            if (node) return done(header_only(node->status()));
            Value unbound = Value::object();
            unbound["bound"] = false;
            done(header_only(std::move(unbound)));
        });
    }
    if (op == "ticket") {
        // done is handed over twice: one copy reports a missing node, the other goes to the op.
        // Just one of the two paths runs, so the page gets one answer.
        return endpoint(done, [done](std::shared_ptr<Node> node) {
            auto ticket = node->ticket();
            if (!ticket) return done(std::move(ticket).failure());
            Value out = Value::object();
            out["ticket"] = std::move(*ticket);
            done(header_only(std::move(out)));
        });
    }
    if (op == "listen") {
        return endpoint(done, [done, alpn = dispatch::alpn(header)](std::shared_ptr<Node> node) {
            answer_sync(done, node->listen(alpn), empty_object());
        });
    }
    if (op == "unlisten") {
        // Without a node there is nothing to stop, so this succeeds with an empty object where
        // "listen" would fail.
        return current([done, alpn = dispatch::alpn(header)](std::shared_ptr<Node> node) {
            if (!node) return done(header_only(empty_object()));
            answer_sync(done, node->unlisten(alpn), empty_object());
        });
    }
    if (op == "accept") {
        return endpoint(done, [done, alpn = dispatch::alpn(header)](std::shared_ptr<Node> node) {
            // An empty optional is an answer, not a failure: the reply's header is then null in
            // place of an object.
            node->accept(alpn, replying<std::optional<OpenedStream>>(done, [](std::optional<OpenedStream> opened) {
                             return opened ? opened_json(*opened) : Value(nullptr);
                         }));
        });
    }
    if (op == "connect") {
        return endpoint(done, [done, header](std::shared_ptr<Node> node) {
            // The peer is looked up and parsed once a node is known, so an unbound dispatcher
            // reports that first, even for a bad peer.
            auto peer_text = arg_str(header, "peer");
            if (!peer_text) return done(std::move(peer_text).failure());
            auto alpn = dispatch::alpn(header);
            auto peer = parse_peer(*peer_text);
            if (!peer) return done(std::move(peer).failure());
            node->connect(std::move(*peer), alpn, replying<OpenedStream>(done, opened_json));
        });
    }
    if (op == "read") {
        return endpoint(done, [done, header](std::shared_ptr<Node> node) {
            auto id = arg_str(header, "id");
            if (!id) return done(std::move(id).failure());
            node->read(*id, [done](Result<std::optional<std::string>> message) {
                if (!message) return done(std::move(message).failure());
                Value out = Value::object();
                // An empty message and the end of the stream both have an empty body; eof is what
                // tells them apart.
                out["eof"] = !message->has_value();
                done(Reply{std::move(out), message->has_value() ? std::move(**message) : std::string()});
            });
        });
    }
    if (op == "write") {
        // The callback is stored in a std::function, which needs it to be copyable. Sharing the
        // payload means that copying the callback does not copy a large message.
        auto payload = std::make_shared<std::string>(std::move(body));
        return endpoint(done, [done, header, payload](std::shared_ptr<Node> node) {
            auto id = arg_str(header, "id");
            if (!id) return done(std::move(id).failure());
            // The limit itself is allowed: a payload of exactly max_message bytes goes to the
            // node, one byte more is refused.
            if (payload->size() > wire::max_message) return done(common::fail(wire::too_large(payload->size())));
            node->write(*id, std::move(*payload), replying<void>(done, empty_object));
        });
    }
    if (op == "close") {
        return current([done, header](std::shared_ptr<Node> node) {
            // The id is not checked without a node, so even a header without one succeeds here.
            if (!node) return done(header_only(empty_object()));
            auto id = arg_str(header, "id");
            if (!id) return done(std::move(id).failure());
            answer_sync(done, node->close(*id), empty_object());
        });
    }
    if (op == "info") {
        return endpoint(done, [done, header](std::shared_ptr<Node> node) {
            auto id = arg_str(header, "id");
            if (!id) return done(std::move(id).failure());
            auto info = node->info(*id);
            if (!info) return done(std::move(info).failure());
            done(header_only(std::move(*info)));
        });
    }
    if (op == "lanHint") {
        // Entries that are not strings are dropped: ["a", 5, null, "b"] gives two. If "addrs" is
        // missing or no array, the node is still called, with an empty list.
        std::vector<std::string> addresses;
        auto found = member(header, "addrs");
        if (found && found->is_array()) {
            for (const auto& element : *found) {
                if (element.is_string()) addresses.push_back(element.get<std::string>());
            }
        }
        return endpoint(done, [done, header, addresses = std::move(addresses)](std::shared_ptr<Node> node) {
            auto id = arg_str(header, "endpointId");
            if (!id) return done(std::move(id).failure());
            auto changed = node->set_lan_hint(*id, addresses);
            if (!changed) return done(std::move(changed).failure());
            Value out = Value::object();
            out["changed"] = *changed;
            done(header_only(std::move(out)));
        });
    }
    done(common::fail("unknown Zelk op " + std::string(op)));
}

}  // namespace zelk::dispatch
