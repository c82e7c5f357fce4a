#pragma once

#include "InstallCore/src/UpdateCheck/UpdateParameters.h"

#include <string>
#include <vector>

namespace rapidxml {
template <class Ch>
class xml_node;
}

namespace InstallCore {

// Reads an update-check reply:
//   <productresponse status="0"><pkglist><package>
//     <products relname=".." relver=".."><product><catlist><catalog>
//         <caturlroot>..</caturlroot><name>..</name><version>..</version></catalog>...</catlist>
//       <l10n><language><catlist>...</catlist></language></l10n></product>...</products>
//     <partner relname=".." relver="..">(products as above)</partner>
//   </package></pkglist></productresponse>
// Each catalog adds the URL caturlroot "/" [version "/"] name ".xml" to the instruction URLs and its version to
// the component versions; the release names and versions go into the request parameters (relname, relver,
// pt_relname, pt_relver). Catalogs read before a failing one stay in the lists.
class UpdateResponseParser {
public:
    UpdateResponseParser(UpdateParameters& requestParameters, std::vector<std::wstring>& instructionUrls,
                         UpdateParameters& componentVersions);

    // An UpdateCheckResult: offered, none offered, invalid response, declined or not served.
    int Parse(const std::wstring& text);

private:
    using Node = rapidxml::xml_node<wchar_t>;

    int ParseOffer(const Node& response);
    bool ParseProducts(const Node& node);
    bool ParseCatalogList(const Node& element);

    UpdateParameters& requestParameters_;
    std::vector<std::wstring>& instructionUrls_;
    UpdateParameters& componentVersions_;
};

}  // namespace InstallCore
