#include "router/MvRouter.h"

#include "app/MvDomain.h"

namespace mv {

bool IsLocalDomain(std::string_view domain) {
    return domain.empty() || Domain->IsLocalDomain(domain) || domain == "[127.0.0.1]";
}

} // namespace mv
