// The shared token: its bytes, its file, and its copies in the
// environment. The token is sent to every peer and must never be shown.
#pragma once

#include <cstddef>
#include <string>

// The most of a token file that is read; its first line must fit.
#define ZEL_TOKEN_FILE_MAX	4096

// The position of the first byte of tok[0..len) outside printable ASCII
// 0x21-0x7e, or -1.
long zel_token_bad_byte(const char *tok, size_t len);
// The token of the first line of the file at path, as a heap copy; nullptr
// with the cause in err (see zel_token.cc for what is refused).
char *zel_token_read(const char *path, std::string &err);
// Overwrites every environment string holding the secret; how many.
unsigned zel_scrub_env(char **envp, const char *secret);
