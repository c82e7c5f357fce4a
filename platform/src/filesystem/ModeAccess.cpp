/*
 * Works out which permission bits a mode gives to a set of credentials, and formats modes as octal
 * text.
 */
#include "platform/filesystem/ModeAccess.h"

#include <algorithm>
#include <cstdio>

namespace platform {
namespace {

bool InGroup(const ProcessCredentials& who, unsigned group) noexcept {
    return who.gid == group || std::find(who.groups.begin(), who.groups.end(), group) != who.groups.end();
}

}  // namespace

unsigned ModeGrants(const EntryFacts& facts, const ProcessCredentials& who) noexcept {
    // The first matching class decides alone: with mode 0077 the owner gets 0, although others get
    // 7.
    if (facts.owner == who.uid) return (facts.permissions >> 6) & 7u;
    if (InGroup(who, facts.group)) return (facts.permissions >> 3) & 7u;
    return facts.permissions & 7u;
}

std::string ModeText(unsigned mode) {
    char text[8] = {};
    std::snprintf(text, sizeof(text), "%04o", mode & 07777u);
    return text;
}

}  // namespace platform
