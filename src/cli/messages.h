// The message commands: msg send, show, ack, read, unread and status, and
// inbox. A recipient is checked against the worker list before anything
// is sent, so mail addressed to nobody is refused with suggestions.
#ifndef KELVO_CLI_MESSAGES_H_
#define KELVO_CLI_MESSAGES_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "presence/presence.h"
#include "record/worker.h"

namespace kelvo::cli {

// Role -> the named worker with the latest heartbeat holding it (the first
// listed wins a tie; every status counts), and the names of the workers
// whose status is exactly "idle" or "working".
std::pair<presence::Staffing, presence::LiveWorkers> staffingFrom(
    const std::vector<record::Worker>& workers);

// The worker name `address` resolves to ("all" unchanged, fetching
// nothing), or the refusal naming why no inbox can match it.
base::Result<std::string> requireAddressableRecipient(
    const base::Context& ctx, const apiclient::Client& client,
    std::string_view address);

// The first line of a brief, trimmed, at most 100 code points ("..."
// ending a cut one); "(no brief)" when blank.
std::string firstBriefLine(std::string_view brief);

base::Status CmdMsgSend(const base::Context& ctx, apiclient::Client& client,
                        const Args& args);
base::Status CmdMsgShow(const base::Context& ctx, apiclient::Client& client,
                        const Args& args);
base::Status CmdMsgAck(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);
base::Status CmdMsgMarkRead(const base::Context& ctx, apiclient::Client& client,
                            const Args& args);
base::Status CmdMsgUnread(const base::Context& ctx, apiclient::Client& client,
                          const Args& args);
base::Status CmdMsgStatus(const base::Context& ctx, apiclient::Client& client,
                          const Args& args);
base::Status CmdInbox(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_MESSAGES_H_
