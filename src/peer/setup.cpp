#include "peer/setup.h"

#include "peer/dispatch.h"
#include "platform/runtime.h"

namespace zelk {

void manage(platform::Builder& builder, const Options&) {
    Bind bind = [](BindRequest, Done<std::shared_ptr<Node>> done) {
        done(common::fail("Could not bind the Zelk endpoint: no QUIC endpoint in this build"));
    };
    builder.manage(std::make_shared<dispatch::Dispatcher>(platform::runtime::io().get_executor(), std::move(bind)));
}

}  // namespace zelk
