// How a link's address reaches a browser when the window may run as root. The desktop starts the
// window through pkexec, and a browser started from there would run as root, with root's
// profile and root's rights over everything the page asks it to do. So a root window opens an
// address as the user who started pkexec (PKEXEC_UID), with that user's identity and a small,
// known environment; where that cannot be done safely, the address is shown for the user to copy.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// What the decision depends on, taken from the process (CurrentLinkOpenEnvironment).
struct LinkOpenEnvironment {
    uid_t euid = 0;         // the process's effective user
    std::string pkexecUid;  // PKEXEC_UID as pkexec set it; empty when it is not set
    // The program that opens an address in the user's preferred browser.
    std::string launcher = "/usr/bin/xdg-open";
};

// A user as the system's user database describes it, with the groups they belong to.
struct LinkUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
    std::vector<gid_t> groups;
};

enum class LinkOpenKind {
    Here,         // not root: the desktop opens it for the user the window runs as
    AsUser,       // root through pkexec: a child that has become that user opens it
    ShowAddress,  // root otherwise, or the user cannot be trusted: show it to be copied
};

struct LinkOpenPlan {
    LinkOpenKind kind = LinkOpenKind::ShowAddress;
    LinkUser user;  // for AsUser
};

using LinkUserLookup = std::function<std::optional<LinkUser>(uid_t)>;

// Decides how to open a link. Root opens as the pkexec user only when PKEXEC_UID is a plain
// decimal number naming an existing user other than root, with an absolute home folder, and the
// launcher is an executable file; otherwise it shows the address.
LinkOpenPlan PlanLinkOpen(const LinkOpenEnvironment& environment, const LinkUserLookup& lookup);

// The user with that id from the system's user database, groups included; nothing when unknown.
std::optional<LinkUser> LookupLinkUser(uid_t uid);

// Starts launcher with address in a grandchild process that has dropped every privilege and
// become user: supplementary groups, group and user set (and root shown to be out of reach),
// the user's home as its folder, no descriptor of ours but the standard three, and only a
// known environment: the user's HOME, USER, LOGNAME, SHELL, a plain PATH, the locale, the
// display variables of this process, and the user's runtime folder and session bus when they
// are the user's. True when the launcher started.
bool OpenLinkAsUser(const LinkUser& user, const std::string& launcher, const std::string& address);

// The environment of this process, and the one the link controls use (by default the same;
// tests put their own in place).
LinkOpenEnvironment CurrentLinkOpenEnvironment();
LinkOpenEnvironment LinkOpenEnvironmentInUse();
void SetLinkOpenEnvironment(const LinkOpenEnvironment& environment);

}  // namespace qv
