/*
 * Keeps an immutable snapshot of the filter's settings and rules. Publish rebuilds it after
 * construction and after each load, and Check copies it under a short lock and then scans it
 * without the lock.
 */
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
    DescribeSettingsAs<TMvIPFilterRuleSettings>(filer, *this);
}

TMvIPFilter::TMvIPFilter() {
    Publish();
}

void TMvIPFilter::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvIPFilterSettings>(filer, *this);
}

void TMvIPFilter::LoadFromStream(TMvStream& stream) {
    TMvComponent::LoadFromStream(stream);
    Publish();
}

void TMvIPFilter::Publish() {
    auto snapshot = std::make_shared<TSnapshot>();
    // The snapshot is filled completely before the lock is taken, so Check never sees a partly
    // copied rule list.
    static_cast<TMvIPFilterSettings&>(*snapshot) = *this;
    for (const auto& rule : Rules.All())
        snapshot->Rules.push_back(*rule);
    std::lock_guard lock(FLock);
    FSnapshot = std::move(snapshot);
}

bool TMvIPFilter::Check(uint32_t address, std::string_view protocol) const {
    std::shared_ptr<const TSnapshot> snapshot;
    {
        std::lock_guard lock(FLock);
        // Holding this shared pointer keeps the snapshot alive even if Publish replaces it during
        // the scan.
        snapshot = FSnapshot;
    }
    if (!snapshot->UseRules)
        return true;
    for (const TMvIPFilterRuleSettings& rule : snapshot->Rules) {
        bool inRange = rule.FromAddr <= address && address <= rule.ToAddr;
        bool forProtocol = (protocol == "SMTP" && rule.SMTP) || (protocol == "POP3" && rule.POP3);
        if (inRange && forProtocol)
            return rule.Accept;
    }
    // No rule matches both the address and the protocol, so the connection is refused; a protocol
    // other than SMTP or POP3 always ends here.
    return false;
}

} // namespace mv
