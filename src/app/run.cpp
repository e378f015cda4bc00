#include "app/run.h"

#include "agent/ui.h"
#include "app/context.h"
#include "app/ipc.h"
#include "app/links.h"
#include "app/setup.h"
#include "common/log.h"
#include "peer/setup.h"
#include "platform/app.h"
#include "platform/facilities.h"
#include "platform/locale.h"
#include "platform/runtime.h"
#include "services/setup.h"
#include "web/hosted.h"
#include "web/scheme.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace app {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<platform::Context> context;
};

void* build_context(void* data) {
    // Linux keeps 15 characters of a thread name; the rest of "generated quarn context creation" is cut.
    prctl(PR_SET_NAME, "generated quarn", 0, 0, 0);
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = context::generate();
    } catch (...) {
        std::fputs("the generated Quarn `Context` panicked during creation\n", stderr);
        std::_Exit(101);
    }
    return nullptr;
}

platform::Context generated_context() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

// The handler of "tolvo": a snapshot of the web root and the language here, the file work on the blocking pool.
void tolvo_scheme(platform::SchemeContext ctx, platform::Request request, platform::Responder respond) {
    auto root = ctx.app.state<web_root::ActiveWeb>()->current();
    auto stored = locale::tolvo_language();
    std::string language(stored ? locale::tag(*stored) : std::string_view{});
    platform::runtime::spawn_blocking(
        [root = std::move(root), language = std::move(language), request = std::move(request),
         respond = std::move(respond)] { respond(scheme::handle(root, request, language)); });
}

void tolvoapp_scheme(platform::SchemeContext ctx, platform::Request request, platform::Responder respond) {
    hosted::handle(ctx.app, std::move(request), std::move(respond));
}

// The agent windows' pages, answered at once on the main thread from the pages built into the program.
platform::Response tolvoagent_scheme(platform::SchemeContext ctx, platform::Request request) {
    return agent::ui::handle(ctx.webview_label, request);
}

}  // namespace

void run(Options options) {
    logging::install();
    platform::Builder builder;
    auto& updates = options.shell_update;
    if (!updates.fetch) {
        // A server that sends nothing is given up on after the read time-out; one that only trickles, after an
        // hour: neither keeps the check running for the rest of the run.
        auto transfer = options.web.transfer;
        transfer.total_timeout = std::chrono::hours(1);
        updates.fetch = [transfer](const std::string& url, std::size_t max_bytes) {
            return ota::fetch(url, max_bytes, transfer);
        };
    }
    if (!updates.open_link) updates.open_link = agent::clients::open_link;
    if (!options.services.open_link) options.services.open_link = agent::clients::open_link;
    // Where the program is installed, taken now: after an update has replaced the folder, the running executable's
    // own path no longer names a file.
    static_cast<void>(platform::updater::running_install());
    builder.manage(std::make_shared<shell_update::ShellUpdates>(updates));
    services::manage(builder, options.services);
    zelk::manage(builder, options.peer);
    builder.manage(std::make_shared<Options>(std::move(options)));
    builder.manage(std::make_shared<platform::Updater>())
        .manage(std::make_shared<platform::Notifications>())
        .manage(std::make_shared<platform::Dialogs>());
    builder.register_async_uri_scheme("tolvo", tolvo_scheme)
        .register_async_uri_scheme("tolvoapp", tolvoapp_scheme)
        .register_uri_scheme("tolvoagent", tolvoagent_scheme)
        .invoke_handler(invoke::handle)
        .setup(setup::hook);

    auto context = generated_context();
    auto status = builder.run(std::move(context));
    if (!status) {
        std::fprintf(stderr, "error while running Tolvo: %s\n", status.error().c_str());
        std::exit(101);
    }
    if (*status != 0) std::exit(*status);
}

}  // namespace app
