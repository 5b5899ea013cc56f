// What a build stamps into each program: its version and the key its updates must be signed with.
// The text comes from a small generated file (update/buildidentity.cpp.in), so that a program can
// be linked with another identity without compiling anything else again.
#pragma once

namespace qv {

// The program's version as four components ("1.1.0.0"), from project(Quorvane VERSION ...).
const char* BuildVersion();

// The publisher's Ed25519 public key in PEM form, read from QUORVANE_UPDATE_PUBLIC_KEY when the
// build was configured. Nothing at run time replaces it. A build without the update client
// carries no key, and this function is not defined there.
const char* BuildUpdatePublicKeyPem();

}  // namespace qv
