#include "net/server/MvIPFilter.h"

namespace mv {

namespace {
TMvIPFilter& DefaultFilter() {
    static TMvIPFilter filter;
    return filter;
}
} // namespace

TMvIPFilter* IPFilter = &DefaultFilter();

void TMvIPFilterItem::Describe(TMvFiler& filer) {
    // Stored as signed 32-bit numbers; the bits are the address.
    int32_t from = static_cast<int32_t>(FromAddr);
    int32_t to = static_cast<int32_t>(ToAddr);
    filer.PropInteger(1, from);
    filer.PropInteger(2, to);
    filer.PropBoolean(3, Accept);
    filer.PropBoolean(4, SMTP);
    filer.PropBoolean(5, POP3);
    FromAddr = static_cast<uint32_t>(from);
    ToAddr = static_cast<uint32_t>(to);
}

TMvIPFilter::TMvIPFilter() {
    Publish();
}

void TMvIPFilter::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &Rules);
    filer.PropBoolean(2, UseRules);
}

void TMvIPFilter::LoadFromStream(TMvStream& stream) {
    TMvComponent::LoadFromStream(stream);
    Publish();
}

void TMvIPFilter::Publish() {
    auto snapshot = std::make_shared<TSnapshot>();
    snapshot->UseRules = UseRules;
    for (const auto& rule : Rules.All()) {
        TMvIPFilterItem copy;
        copy.FromAddr = rule->FromAddr;
        copy.ToAddr = rule->ToAddr;
        copy.Accept = rule->Accept;
        copy.SMTP = rule->SMTP;
        copy.POP3 = rule->POP3;
        snapshot->Rules.push_back(std::move(copy));
    }
    std::lock_guard lock(FLock);
    FSnapshot = std::move(snapshot);
}

bool TMvIPFilter::Check(uint32_t address, std::string_view protocol) const {
    std::shared_ptr<const TSnapshot> snapshot;
    {
        std::lock_guard lock(FLock);
        snapshot = FSnapshot;
    }
    if (!snapshot->UseRules)
        return true;
    for (const TMvIPFilterItem& rule : snapshot->Rules) {
        bool inRange = rule.FromAddr <= address && address <= rule.ToAddr;
        bool forProtocol = (protocol == "SMTP" && rule.SMTP) || (protocol == "POP3" && rule.POP3);
        if (inRange && forProtocol)
            return rule.Accept;
    }
    return false;
}

} // namespace mv
