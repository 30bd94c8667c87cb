// The native side of the page bridge. Every message a page of our own origin posts is
// one call {id, cmd, args}: the program's own commands go to the command handler, and
// platform commands ("plugin:{service}|{command}") are first tested against the access
// table with the calling window's label (known to the native side, never taken from the
// page), then carried out by the shell's built-in services (app, event) or a registered
// platform service. Every answer goes through the outbox, so each page receives answers
// and channel messages in the order the native side sends them.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "manifest/access_table.hpp"
#include "shell/access.hpp"
#include "shell/event_hub.hpp"
#include "shell/platform_service.hpp"
#include "shell/platform_shell.hpp"

namespace quilm::shell {

struct BridgeSetup {
    std::shared_ptr<Outbox> outbox;
    std::shared_ptr<EventHub> events;
    CommandHandler handler;
    Shell* app = nullptr;
    FsScopeFolders folders;
    const manifest::AccessTable* table = nullptr;
    std::string version; // the answer of "plugin:app|version"
};

class Bridge {
public:
    explicit Bridge(BridgeSetup setup);

    // Routes calls of "plugin:{name}|..." to `service` (not owned); a later service of
    // the same name replaces an earlier one.
    void add_service(PlatformService& service);

    // One message from `page`, on the main thread. A message that is not a call is
    // logged and dropped.
    void receive(const PageRef& page, std::string_view text);

    // The program's own commands handed to the handler and not answered yet. Their bodies
    // run on workers with the shell as their context, so the shell waits for them before
    // it goes.
    std::size_t commands_in_flight() const { return in_flight_->load(); }
    // From now on the program's own commands are refused ("Quilm is quitting"); the built-in
    // and platform services still answer.
    void refuse_commands() { refusing_ = true; }

    EventHub& events() { return *setup_.events; }
    const std::shared_ptr<Outbox>& outbox() const { return setup_.outbox; }

private:
    void platform_call(const PageRef& page, const std::string& cmd, core::Json args,
                       const core::OrderedJson& ordered_args, core::Responder responder);
    void event_call(ServiceCall& call, const core::OrderedJson& ordered_args);

    BridgeSetup setup_;
    std::map<std::string, PlatformService*, std::less<>> services_;
    // Shared with the answers, which may come after the bridge has gone.
    std::shared_ptr<std::atomic<std::size_t>> in_flight_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    bool refusing_ = false;
};

} // namespace quilm::shell
