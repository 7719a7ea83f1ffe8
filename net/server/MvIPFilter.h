// Decides by the client's IPv4 address and the protocol whether a connection may proceed: either
// every connection, or the first applicable rule of an ordered list (none applicable: refused).
// Check runs in many session threads at once; a rule list being replaced is never seen half-way:
// each Check works on an immutable snapshot published after every load.
#pragma once

#include "base/MvClasses.h"
#include "net/server/MvIPFilterSettings.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace mv {

class TMvIPFilterItem : public TMvCollectionItem, public TMvIPFilterRuleSettings {
public:
    void Describe(TMvFiler& filer) override;
};

class TMvIPFilter : public TMvComponent, public TMvIPFilterSettings {
public:
    TMvIPFilter();
    void Describe(TMvFiler& filer) override;
    void LoadFromStream(TMvStream& stream) override;

    bool Check(uint32_t address, std::string_view protocol) const;
    // Makes edits of Rules and UseRules made in code visible to Check.
    void Publish();

    TMvCollection<TMvIPFilterItem> Rules;

private:
    struct TSnapshot : TMvIPFilterSettings {
        std::vector<TMvIPFilterRuleSettings> Rules;
    };
    mutable std::mutex FLock;
    std::shared_ptr<const TSnapshot> FSnapshot;
};

// The program's IP filter; accepts everything until the application sets its own.
extern TMvIPFilter* IPFilter;

} // namespace mv
