/*
 * Turns a fetched message and its account's delivery target into a message of the inbound spool.
 * ReceiveMessage opens a writer under a new name in the inbound folder, and ReceiveInto streams
 * the RETR body into it, parses its headers back and sets the envelope. Commit then publishes the
 * file. A failed open or commit raises EMvException naming the file and the system error.
 */
#include "net/client/MvPOP3Delivery.h"

#include "base/MvAddress.h"
#include "base/MvException.h"
#include "base/MvText.h"
#include "log/MvLog.h"
#include "model/MvDomain.h"
#include "platform/MvFiles.h"
#include "store/MvMessage.h"

namespace mv {

namespace {

// An empty sender would read as the null sender of a bounce, so it counts as unknown.
std::string SenderOf(const std::string& from) {
    std::string sender = SenderFromHeader(from);
    return sender.empty() ? "unknown-sender" : sender;
}

TMvStrings SplitCrLfList(const std::string& text) {
    TMvStrings items;
    for (std::string& line : SplitLines(text))
        if (!line.empty())
            items.push_back(std::move(line));
    return items;
}

} // namespace

// Every path through the "<Домен>" branch returns at least one recipient, so the envelope is never
// empty.
TMvStrings RecipientsOfTarget(const std::string& target, const TMvStrings& headers) {
    if (target == "<Домен>") {
        TMvStrings found =
            SplitCrLfList(FindLocalRecipient(HeaderValue(headers, "Received"), Domain->GetName()));
        if (found.empty()) {
            // To and Cc are joined with a comma into one list before the local ones are picked
            // out.
            std::string addresses = Trim(HeaderValue(headers, "To"), " ");
            if (HasHeader(headers, "Cc"))
                addresses += "," + Trim(HeaderValue(headers, "Cc"), " ");
            found = SplitCrLfList(ExtractLocalRecipients(addresses, Domain->GetName()));
        }
        if (found.empty())
            found.push_back("unknown-domain-recipients");
        return found;
    }
    // A list of addresses or mailbox names; a stray comma gives no empty recipient line.
    TMvStrings recipients;
    std::string item;
    // The trailing comma flushes the last item. Spaces are dropped anywhere, so "box1, box2" gives
    // two recipients and "box1,,box2" gives no empty one. An empty or all-comma target yields an
    // empty list.
    for (char c : target + ",") {
        if (c == ' ')
            continue;
        if (c != ',') {
            item += c;
        } else if (!item.empty()) {
            recipients.push_back(item);
            item.clear();
        }
    }
    return recipients;
}

std::string ReceiveInto(TMvClientThread& thread, TMvMessageWriter& writer,
                        const std::string& deliveryTarget) {
    TMvStrings headers;
    // The headers come from the text ReceiveBody returns, so sender and recipients are known only
    // after the whole body is in the writer.
    ReadHeadersFromText(thread.ReceiveBody(writer), headers);
    std::string sender = SenderOf(HeaderValue(headers, "From"));
    // For the sorter no envelope is set; the sender is still returned so that the log line can
    // name it.
    if (deliveryTarget != "<Сортировщик>")
        writer.SetEnvelope(sender, RecipientsOfTarget(deliveryTarget, headers));
    return sender;
}

void ReceiveMessage(TMvClientThread& thread, const std::string& deliveryTarget) {
    std::string name = Domain->NewMessageName();
    TMvMessageWriter writer(InboundStorage->Folder, name);
    if (!writer.Open())
        throw EMvException(InboundStorage->Folder + name + ".~ms: " + SystemErrorText(writer.LastError()));
    const std::string sender = ReceiveInto(thread, writer, deliveryTarget);
    if (!writer.Commit())
        throw EMvException(InboundStorage->Folder + name + ".msg: " + SystemErrorText(writer.LastError()));
    LogReceived(thread, sender, deliveryTarget);
}

void LogReceived(TMvClientThread& thread, const std::string& sender, const std::string& deliveryTarget) {
    Log->AddFmt(llEvent, thread.Client.LogSource, '@', "Принято сообщение от %s для %s",
                {sender, deliveryTarget}, thread.SessionId);
}

} // namespace mv
