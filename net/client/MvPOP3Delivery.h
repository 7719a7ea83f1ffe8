// Where the collector puts a fetched message: its account's delivery target turned into the
// envelope of the message in the inbound spool, which the router then delivers. The target is
// "<Сортировщик>" (no envelope: the router's sorting rules decide), "<Домен>" (the local recipients
// the message's headers name) or addresses and mailbox names separated by commas.
#pragma once

#include "base/MvClasses.h"
#include "net/client/MvTCPClient.h"
#include "store/MvMailStorage.h"

#include <string>

namespace mv {

// The recipients of the envelope for a delivery target and the message's headers. "<Домен>" takes
// the local recipient of the Received lines, else the local ones of To and Cc, else
// "unknown-domain-recipients".
TMvStrings RecipientsOfTarget(const std::string& target, const TMvStrings& headers);

// Receives the message that follows a RETR reply into writer (see TMvClientThread::ReceiveBody)
// and sets its envelope as the target calls for; gives the sender for LogReceived. The caller
// opened the writer and finishes it (commits or stages).
std::string ReceiveInto(TMvClientThread& thread, TMvMessageWriter& writer, const std::string& deliveryTarget);

// The same into a new message of the inbound spool, committed; leaves no file behind on any
// failure.
void ReceiveMessage(TMvClientThread& thread, const std::string& deliveryTarget);

// "Принято сообщение от %s для %s".
void LogReceived(TMvClientThread& thread, const std::string& sender, const std::string& deliveryTarget);

} // namespace mv
