/*
 * Runs XML update scripts, taken from a buffer or fetched from a URL. Both ways meet in
 * ExecuteUpdateCode, which checks the signature, parses the bytes and gives the document to
 * Process; RunUpdate then tests the preconditions of one block and runs its commands in order.
 * Initialize has to come first, since it builds the substitutor and the two managers that a run
 * needs. A REDIRECT command re-enters through Redirect and Update, so runs can nest, and nested
 * runs share the variables, the stop flag and the exit-update state.
 */
#include "XmlUpdater/Engine/Updater.h"

#include "XmlUpdater/Commands/DownloadCommand.h"
#include "XmlUpdater/Commands/DownloadExCommand.h"
#include "XmlUpdater/Commands/WebApiCommand.h"
#include "XmlUpdater/Download/HttpsDownloadFile.h"
#include "XmlUpdater/Engine/CommandManager.h"
#include "XmlUpdater/Engine/Conversions.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/FileValidatorSlot.h"
#include "XmlUpdater/Engine/Hound.h"
#include "XmlUpdater/Engine/PreconditionManager.h"
#include "XmlUpdater/Engine/ProgramTrustPrefetch.h"
#include "XmlUpdater/Engine/RedirectHandler.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Signature/SignatureCheck.h"
#include "core_tech/redaction.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/UrlReader.h"

#include <rapidxml/rapidxml_print.hpp>

#include <exception>
#include <iterator>
#include <vector>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"xmlUpdater";
constexpr const wchar_t* kInitialize = L"XMLUpdater::v3::CUpdater::Initialize";
constexpr const wchar_t* kUpdate = L"XMLUpdater::v3::CUpdater::Update";
constexpr const wchar_t* kRedirect = L"XMLUpdater::v3::CUpdater::Redirect";
constexpr const wchar_t* kProcess = L"XMLUpdater::v3::CUpdater::Process";
constexpr const wchar_t* kExecuteUpdate = L"XMLUpdater::v3::CUpdater::ExecuteUpdate";

using Node = XMLParser::Node;

std::wstring NameOf(const Node& node) {
    // rapidxml strings need not be zero-terminated, so the length is passed along, here and for
    // the values below.
    return std::wstring(node.name(), node.name_size());
}

std::wstring FirstChildText(const Node& node) {
    // Only the first child counts, whatever its kind; text that follows a nested element is not
    // returned.
    const Node* child = node.first_node();
    return child == nullptr ? std::wstring() : std::wstring(child->value(), child->value_size());
}

// Every attribute in document order; a repeated name keeps its last value.
AttributeTable AttributesOf(const Node& node) {
    AttributeTable table;
    for (const rapidxml::xml_attribute<wchar_t>* attribute = node.first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute()) {
        table.insert_or_assign(std::wstring(attribute->name(), attribute->name_size()),
                               std::wstring(attribute->value(), attribute->value_size()));
    }
    return table;
}

const Node* FirstChildNamed(const Node& parent, const wchar_t* name) {
    for (const Node* child = parent.first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element && NameOf(*child) == name) return child;
    }
    return nullptr;
}

// A file name taken from a URL: only a plain name may be joined to the download folder.
bool IsPlainFileName(const std::wstring& name) {
    // The length 3 keeps the null character in the set of refused characters; without it the
    // literal would end before the null.
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(std::wstring(L"/\\\0", 3)) ==
                                                                 std::wstring::npos;
}

bool IsExitName(const std::wstring& name) {
    return name == L"EXIT" || name == L"EXIT_XML" || name == L"EXIT_UPDATE";
}

}  // namespace

// Marks the outermost run of the engine: it starts with a clear exit-update state, so an EXIT_UPDATE of one
// script does not end every later script on the same engine. Nested runs (REDIRECT) keep the state they share.
class CUpdater::TopLevelRun {
public:
    explicit TopLevelRun(CUpdater& updater) : updater_(updater) {
        // Update and ExecuteUpdate each open a run and then call ExecuteUpdateCode, which opens
        // another. Only the step from depth 0 clears the state, so the inner ones leave it alone.
        if (updater_.runDepth_++ == 0) {
            updater_.exitUpdate_ = false;
            updater_.exitUpdateCode_ = 0;
            updater_.signatureRefused_ = false;
        }
    }
    // Done in the destructor so that each early return, and an exception too, restores the depth.
    ~TopLevelRun() { --updater_.runDepth_; }
    TopLevelRun(const TopLevelRun&) = delete;
    TopLevelRun& operator=(const TopLevelRun&) = delete;

private:
    CUpdater& updater_;
};

CUpdater::CUpdater() = default;
CUpdater::~CUpdater() = default;

bool CUpdater::Initialize(std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender, bool verify,
                          std::shared_ptr<IXmlUpdaterLogger> logger, std::shared_ptr<progress_manager> progress,
                          std::shared_ptr<IFileValidator> validator) {
    // Installed before anything can fail, so that the messages below reach the host's logger.
    if (logger) InstallLogger(std::move(logger));
    // A missing sender is as fatal as one that fails to start, and no manager has been built by
    // then.
    if (!sender || !sender->Initialize()) {
        XMLUPDATER_LOG(1, kSource, kInitialize, L"Failed to initialize event reporter");
        return false;
    }
    if (validator) InstallFileValidator(std::move(validator));
    auto substitutor = std::make_shared<CSubstitutionManager>();
    substitutor->Initialize();
    substitutor_ = std::move(substitutor);
    // Both managers get the same substitutor, the one that SetVariable and GetVariable of the
    // engine use as well.
    preconditions_ = std::make_unique<CPreconditionManager>(substitutor_);
    commands_ = std::make_unique<CCommandManager>(substitutor_, sender);
    progress_.initialize(std::move(progress));
    verify_ = verify;
    // This command and the three below are handed the engine itself, which is why they are
    // registered here.
    if (!commands_->RegisterCommand(L"REDIRECT", std::make_unique<CRedirectHandler>(*this))) {
        XMLUPDATER_LOG(1, kSource, kInitialize, L"failed to register redirect command");
        return false;
    }
    if (!commands_->RegisterCommand(L"DOWNLOAD", std::make_unique<CDownloadCommand>(*this))) {
        XMLUPDATER_LOG(1, kSource, kInitialize, L"failed to register download command");
        return false;
    }
    if (!commands_->RegisterCommand(L"DOWNLOADEX", std::make_unique<CDownloadExCommand>(*this))) {
        XMLUPDATER_LOG(1, kSource, kInitialize, L"failed to register downloadex command");
        return false;
    }
    if (!commands_->RegisterCommand(L"WEBAPI", std::make_unique<CWebApiCommand>(*this))) {
        XMLUPDATER_LOG(1, kSource, kInitialize, L"failed to register webapi command");
        return false;
    }
    return true;
}

bool CUpdater::ExecuteUpdate(const std::uint8_t* bytes, std::size_t count, std::int32_t& exitCode) {
    // Opened here as well as in ExecuteUpdateCode, so that the exit-update state read below
    // belongs to this whole run.
    TopLevelRun run(*this);
    const int result = ExecuteUpdateCode(bytes, count, exitCode);
    // An EXIT_UPDATE in a redirected script writes its code to a local variable of Redirect. If
    // that code is 5, the outer script ends without setting exitCode, and this line is what gives
    // the caller the 5.
    if (exitUpdate_) exitCode = exitUpdateCode_;
    return result == kUpdateSucceeded;
}

int CUpdater::ExecuteUpdateCode(const std::uint8_t* bytes, std::size_t count, std::int32_t& exitCode) {
    TopLevelRun run(*this);
    if (!preconditions_ || !commands_) return kUpdateNotInitialised;
    if (!Hound::InterestingSignatureCheck() && verify_) {
        std::size_t signedLength = count;
        if (!NSignatureCheck::ForceVerifySignature(bytes, count, &signedLength)) {
            XMLUPDATER_LOG(1, kSource, kExecuteUpdate, L"Signature check failed for xml string.");
            // Stays set until the next outermost run begins, so a refusal inside a REDIRECT can
            // still be seen after the outer script has ended.
            signatureRefused_ = true;
            return kUpdateSignatureFailed;
        }
        // From here on only the length written back by the check counts; the parser is not given
        // the bytes beyond it.
        count = signedLength;
    }
    HoundSection section(L"StartXML");
    // The nodes that Process walks belong to this parser's document, so it has to live until
    // Process returns.
    XMLParser parser;
    if (!parser.ParseBuffer(bytes, count)) return kUpdateUnreadable;
    return Process(parser.GetDocument(), exitCode) ? kUpdateSucceeded : kUpdateScriptFailed;
}

bool CUpdater::Update(const std::wstring& url, std::int32_t& exitCode) {
    TopLevelRun run(*this);
    // A script without an EXIT therefore reports 0, and so does a failed download.
    exitCode = 0;
    std::vector<std::uint8_t> script;
    bool fetched = false;
    if (Hound::InterestingNavigation(url)) {
        try {
            const std::string answer = Hound::GetXml(url);
            // An empty answer ends the update as failed, while an exception leaves fetched false
            // and the normal download below takes over.
            if (answer.empty()) return false;
            script.assign(answer.begin(), answer.end());
            fetched = true;
        } catch (const std::exception& error) {
            XMLUPDATER_LOG(3, kSource, kUpdate, L"Error during update interception: %S", error.what());
        } catch (...) {
            XMLUPDATER_LOG(3, kSource, kUpdate, L"Unknown error during update interception");
        }
    }
    if (!fetched) {
        script = NHttp::NDownloadFile::From(url, proxy_.inUse ? &proxy_ : nullptr, stop_, timeouts_);
    }
    if (script.empty()) return false;

    std::wstring store;
    // The value must be exactly "TRUE". Storing is a side task: when it fails, a log line is
    // written and the script still runs.
    if (GetVariable(L"STORE_XML_ON_DISK", store) && store == L"TRUE") {
        std::wstring folder = GetModuleDirectory();
        if (!folder.empty() && folder.back() != L'/' && folder.back() != L'\\') folder += L'/';
        folder += L"Download";
        const std::size_t slash = url.rfind(L'/');
        const std::wstring name = slash == std::wstring::npos ? std::wstring() : url.substr(slash + 1);
        if (!IsPlainFileName(name) || !NUtils::StoreBufferInFile(folder, name, script.data(), script.size())) {
            XMLUPDATER_LOG(3, kSource, kUpdate, L"Failed to store %s in %s", core_tech::v1::loggable_url(url).c_str(),
                           folder.c_str());
        }
    }

    const int result = ExecuteUpdateCode(script.data(), script.size(), exitCode);
    if (result == kUpdateSucceeded) return true;
    if (result == kUpdateSignatureFailed) {
        XMLUPDATER_LOG(1, kSource, kUpdate, L"Signature check failed for %s",
                       core_tech::v1::loggable_url(url).c_str());
    } else {
        XMLUPDATER_LOG(1, kSource, kUpdate, L"Xml Update failed, error: %d", result);
    }
    return false;
}

bool CUpdater::SetVariable(const std::wstring& name, const std::wstring& value) {
    // Before Initialize there is no substitutor: the value is dropped although the result is true,
    // so set variables only afterwards.
    if (substitutor_) substitutor_->SetVariable(name, value);
    return true;
}

bool CUpdater::GetVariable(const std::wstring& name, std::wstring& value) {
    return substitutor_ && substitutor_->GetVariable(name, value);
}

bool CUpdater::SetProxySettings(const CurrentUserProxyConfig& config) {
    // The namespace is spelled out because this member hides the free function of the same name.
    return XMLUpdater::v3::SetProxySettings(config, proxy_);
}

bool CUpdater::fill_proxy_data_for_specific_url(const std::wstring& url, CurrentUserProxyConfig& config) {
    // Cleared first so that nothing from an earlier call survives when no environment variable
    // supplies a value.
    config.autoConfigUrl.reset();
    config.proxy.reset();
    config.proxyBypass.reset();
    config.autoDetect = false;
    const bool secure = platform::UrlScheme(url) == L"https";
    // The first non-empty value wins, the variable for the URL's scheme before the general one.
    // For an https URL with https_proxy empty and HTTPS_PROXY unset, all_proxy is used.
    const char* const candidates[] = {secure ? "https_proxy" : "http_proxy", secure ? "HTTPS_PROXY" : "HTTP_PROXY",
                                      "all_proxy", "ALL_PROXY"};
    for (const char* name : candidates) {
        const std::optional<std::string> value = platform::ReadEnvironmentVariable(name);
        if (value && !value->empty()) {
            config.proxy = platform::Utf8ToWide(*value);
            break;
        }
    }
    if (config.proxy) {
        std::optional<std::string> bypass = platform::ReadEnvironmentVariable("no_proxy");
        // Unlike the proxy names above, an empty no_proxy counts as an answer and keeps NO_PROXY
        // from being read.
        if (!bypass) bypass = platform::ReadEnvironmentVariable("NO_PROXY");
        if (bypass) config.proxyBypass = platform::Utf8ToWide(*bypass);
    }
    // True even when no proxy was found; config.proxy tells the two cases apart.
    return true;
}

bool CUpdater::Redirect(AttributeTable& attributes, CSubstitutionManager* substitutor) {
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kRedirect, L"invalid substitutor");
        return false;
    }
    const auto location = attributes.find(L"Location");
    if (location == attributes.end()) {
        XMLUPDATER_LOG(1, kSource, kRedirect, L"Unable to read Location attribute of REDIRECT command");
        return false;
    }
    // Expands in place, so the attribute table holds the final URL afterwards.
    if (!substitutor->Substitute(location->second)) {
        XMLUPDATER_LOG(1, kSource, kRedirect, L"Unable to substitute variables for the REDIRECT command");
        return false;
    }
    std::int32_t exitCode = 0;
    const bool result = Update(location->second, exitCode);
    // Set after the nested run, failed or not, because that script shares the variables and may
    // have changed "?" itself. A failed run still returns false, which ends the outer script too.
    substitutor->SetVariable(L"?", std::to_wstring(exitCode));
    return result;
}

bool CUpdater::RunExit(const std::wstring& name, AttributeTable& attributes, std::int32_t& exitCode) {
    if (name == L"EXIT_UPDATE") {
        XMLUPDATER_LOG(4, kSource, kProcess, L"Exit update command triggered. Exiting...");
        // Raised before ReturnCode is read. If the code is missing or no number, the flag stays up
        // and exitUpdateCode_ keeps the 0 that the outermost run gave it.
        exitUpdate_ = true;
    }
    const auto code = attributes.find(L"ReturnCode");
    if (code == attributes.end()) {
        XMLUPDATER_LOG(1, kSource, kProcess, L"Couldn't find the ReturnCode attribute of EXIT command");
        return false;
    }
    if (!substitutor_->Substitute(code->second)) {
        XMLUPDATER_LOG(1, kSource, kProcess, L"Unable to substitute the return code");
        return false;
    }
    std::int32_t value = 0;
    if (!TryParseInt(code->second, value)) {
        XMLUPDATER_LOG(1, kSource, kProcess, L"Unable to convert ReturnCode into int");
        return false;
    }
    Hound::ExitResult(value);
    exitCode = value;
    // After EXIT or EXIT_XML the flag is down, so only the script holding the command ends, and a
    // script that redirected to it goes on with its next command.
    if (exitUpdate_) exitUpdateCode_ = value;
    return true;
}

// One UPDATE block. `finished` is set when the run ends here (an EXIT, a stop or a failure); the result is then
// the run's result.
bool CUpdater::RunUpdate(const Node& update, std::int32_t& exitCode, bool& finished) {
    std::wstring printed;
    const bool hooked = Hound::Active();
    // Printing the whole block is work that only an active hook needs. The text is declared before
    // the section that points to it, so it is destroyed after it.
    if (hooked) rapidxml::print(std::back_inserter(printed), update, 0);
    HoundSection section(L"Update", hooked ? &printed : nullptr);

    // A block without a PRECONDITIONARRAY runs its commands. Otherwise all conditions must hold,
    // and the loop stops at the first that does not.
    bool ok = true;
    if (const Node* array = FirstChildNamed(update, L"PRECONDITIONARRAY")) {
        HoundSection arraySection(L"PreconditionArray");
        for (const Node* condition = array->first_node(); condition != nullptr && ok;
             condition = condition->next_sibling()) {
            if (condition->type() != rapidxml::node_element || NameOf(*condition) != L"PRECONDITION") continue;
            if (stop_.load()) {
                XMLUPDATER_LOG(0, kSource, kProcess, L"Received stopping signal while running precondition, exit");
                finished = true;
                return false;
            }
            HoundSection conditionSection(L"Precondition");
            AttributeTable attributes = AttributesOf(*condition);
            // Assigned after the attributes were read, so the element's text replaces an attribute
            // that is also called Value.
            attributes.insert_or_assign(L"Value", FirstChildText(*condition));
            const auto type = attributes.find(L"Type");
            if (type == attributes.end()) {
                XMLUPDATER_LOG(1, kSource, kProcess, L"XML precondition failed - no Type specified");
                // A condition without a Type fails the whole run, unlike one that is merely not
                // satisfied.
                finished = true;
                return false;
            }
            // A copy, because the original lives in the table that is passed along in the same
            // call.
            const std::wstring typeName = type->second;
            ok = preconditions_->IsPreconditionSatisfied(typeName, attributes);
        }
    }
    // Leaves finished unset: the block is skipped and Process goes on to the next one.
    if (!ok) return true;

    const Node* commands = FirstChildNamed(update, L"UPDATECOMMANDS");
    if (commands == nullptr) return true;
    HoundSection arraySection(L"CommandArray");
    ProgramTrustPrefetch prefetch;
    prefetch.Prepare(*commands);
    for (const Node* command = commands->first_node(); command != nullptr; command = command->next_sibling()) {
        if (stop_.load()) {
            XMLUPDATER_LOG(0, kSource, kProcess, L"Received stopping signal while running command, exit");
            finished = true;
            return false;
        }
        const std::wstring name = NameOf(*command);
        AttributeTable attributes = AttributesOf(*command);
        // These two entries come last, so script attributes named TagValue or CMD cannot replace
        // them.
        attributes.insert_or_assign(L"TagValue", FirstChildText(*command));
        attributes.insert_or_assign(L"CMD", name);
        HoundSection commandSection(name);
        if (IsExitName(name)) {
            // The run ends here even if RunExit fails, in which case it ends as a failure.
            finished = true;
            return RunExit(name, attributes, exitCode);
        }
        prefetch.BeforeCommand(*command);
        if (!commands_->Execute(name, attributes)) {
            XMLUPDATER_LOG(1, kSource, kProcess, L"XML command (%s) failed", name.c_str());
            finished = true;
            return false;
        }
        // Comes after the command because that command may just have put the next program in
        // place.
        prefetch.LookAhead(*command, *substitutor_);
        // An EXIT_UPDATE of this script has already returned above, so a raised flag here comes
        // from a script that the command ran. This script stops as well, and counts as successful.
        if (exitUpdate_) {
            finished = true;
            return true;
        }
    }
    return true;
}

bool CUpdater::Process(const XMLParser::Document& document, std::int32_t& exitCode) {
    const Node* array = FirstChildNamed(document, L"UPDATEARRAY");
    if (array == nullptr) {
        XMLUPDATER_LOG(1, kSource, kProcess, L"Malformed XML, no UPDATEARRAY element");
        return false;
    }
    HoundSection section(L"UpdateArray");
    for (const Node* update = array->first_node(); update != nullptr; update = update->next_sibling()) {
        if (update->type() != rapidxml::node_element || NameOf(*update) != L"UPDATE") continue;
        bool finished = false;
        const bool result = RunUpdate(*update, exitCode, finished);
        // The result counts only when the block ended the run; otherwise it is ignored and the
        // next block gets its turn.
        if (finished) return result;
    }
    // Also reached when there are no UPDATE blocks or none applies. exitCode is then untouched, so
    // a caller of ExecuteUpdate finds the value it passed in.
    return true;
}

}  // namespace XMLUpdater::v3
