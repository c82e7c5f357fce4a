#include "XmlUpdater/Engine/ProgramTrustPrefetch.h"

#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/FileValidatorSlot.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

namespace XMLUpdater::v3 {
namespace {

using Node = XMLParser::Node;

// The commands that start a program only after checking its signature.
bool StartsCheckedProgram(const Node& node) {
    if (node.type() != rapidxml::node_element) return false;
    const std::wstring_view name(node.name(), node.name_size());
    return name == L"EXECUTE_LOCAL" || name == L"EXECUTE_LOCAL_EX";
}

// The command's program as the command itself would name it now; empty without one.
std::wstring ProgramOf(const Node& command, CSubstitutionManager& substitutor) {
    std::wstring program;
    bool found = false;
    // A repeated attribute keeps its last value, as the command reads it.
    for (const rapidxml::xml_attribute<wchar_t>* attribute = command.first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute()) {
        if (std::wstring_view(attribute->name(), attribute->name_size()) == L"Command") {
            program.assign(attribute->value(), attribute->value_size());
            found = true;
        }
    }
    if (!found || !substitutor.Substitute(program)) return {};
    return program;
}

}  // namespace

ProgramTrustPrefetch::~ProgramTrustPrefetch() {
    Finish();
}

void ProgramTrustPrefetch::Finish() {
    if (prepare_.joinable()) prepare_.join();
    if (check_.joinable()) check_.join();
}

void ProgramTrustPrefetch::Prepare(const Node& commands) {
    if (prepare_.joinable()) return;
    const Node* command = commands.first_node();
    while (command != nullptr && !StartsCheckedProgram(*command)) command = command->next_sibling();
    if (command == nullptr) return;
    std::shared_ptr<IFileValidator> validator = InstalledFileValidator();
    if (!validator) return;
    try {
        prepare_ = std::thread([validator = std::move(validator)] {
            try {
                validator->Prepare();
            } catch (...) {
                // Only a head start: the first check readies the content itself.
            }
        });
    } catch (const std::system_error&) {
        // No thread for a head start: the first check readies the content itself.
    }
}

void ProgramTrustPrefetch::LookAhead(const Node& done, CSubstitutionManager& substitutor) {
    if (check_.joinable()) return;
    const Node* next = done.next_sibling();
    while (next != nullptr && !StartsCheckedProgram(*next)) next = next->next_sibling();
    if (next == nullptr) return;
    const std::wstring program = ProgramOf(*next, substitutor);
    if (program.empty() || seen_.count(program) != 0) return;
    const std::filesystem::path path = ToFileSystemPath(program);
    std::error_code error;
    if (!path.is_absolute() || !std::filesystem::is_regular_file(path, error)) return;
    std::shared_ptr<IFileValidator> validator = InstalledFileValidator();
    if (!validator) return;
    seen_.insert(program);
    try {
        check_ = std::thread([validator = std::move(validator), program] {
            try {
                validator->Prefetch(program);
            } catch (...) {
                // Only a head start: the command's own check decides and says why.
            }
        });
    } catch (const std::system_error&) {
        // No thread for a head start: the command checks its program when it runs.
    }
}

void ProgramTrustPrefetch::BeforeCommand(const Node& command) {
    if (StartsCheckedProgram(command)) Finish();
}

}  // namespace XMLUpdater::v3
