// The shared token: checked byte by byte, read from its file, scrubbed
// from the environment.
#include "zel_token.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quarryapi/qas.h"

// The position of the first byte of tok[0..len) outside printable ASCII
// 0x21-0x7e (blank, control byte, DEL, any byte of a UTF-8 sequence), or -1.
// A CR or LF in the token would add header lines to every request.
long
zel_token_bad_byte(const char *tok, size_t len)
{
	AN(tok);
	for (size_t i = 0; i < len; i++)
		if ((unsigned char)tok[i] < 0x21 || (unsigned char)tok[i] > 0x7e)
			return ((long)i);
	return (-1);
}

static std::string
errno_text(const char *what, int err)
{
	char ebuf[256];

	return (std::string(what) + ": " + strerror_r(err, ebuf, sizeof ebuf));
}

// The token in the first line of the file at path, trailing CR, LF, blanks
// and tabs stripped, as a heap copy; nullptr with the cause in err when the
// file cannot be opened or read, is no regular file (a FIFO is not waited
// for), can be read or written by group or others, or the token is empty,
// longer than ZEL_TOKEN_FILE_MAX or holds a byte that no token may hold.
char *
zel_token_read(const char *path, std::string &err)
{
	char buf[ZEL_TOKEN_FILE_MAX + 1], *tok = nullptr;
	const char *nl;
	struct stat st;
	size_t len = 0, n;
	ssize_t r;
	long bad;
	int fd;

	AN(path);
	fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0) {
		err = errno == ELOOP ? std::string("is a symbolic link") :
		    errno_text("cannot open", errno);
		return (nullptr);
	}
	if (fstat(fd, &st) != 0) {
		err = errno_text("cannot stat", errno);
		AZ(close(fd));
		return (nullptr);
	}
	if (!S_ISREG(st.st_mode)) {
		err = "not a regular file";
		AZ(close(fd));
		return (nullptr);
	}
	if ((st.st_mode & 077) != 0) {
		char mode[8];

		snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
		err = std::string("group or others have access (mode ") + mode +
		    "); make it mode 0600";
		AZ(close(fd));
		return (nullptr);
	}
	while (len < sizeof buf) {
		r = read(fd, buf + len, sizeof buf - len);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			err = errno_text("cannot read", errno);
			break;
		}
		if (r == 0)
			break;
		len += (size_t)r;
	}
	AZ(close(fd));
	if (!err.empty())
		goto done;
	nl = static_cast<const char *>(memchr(buf, '\n', len));
	n = nl != nullptr ? (size_t)(nl - buf) : len;
	if (n > ZEL_TOKEN_FILE_MAX) {
		err = "first line longer than " +
		    std::to_string(ZEL_TOKEN_FILE_MAX) + " bytes";
		goto done;
	}
	while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == ' ' ||
	    buf[n - 1] == '\t'))
		n--;
	if (n == 0) {
		err = "empty token";
		goto done;
	}
	bad = zel_token_bad_byte(buf, n);
	if (bad >= 0) {
		err = "the token holds a byte outside printable ASCII "
		    "0x21-0x7e (at byte " + std::to_string(bad + 1) + ")";
		goto done;
	}
	tok = strndup(buf, n);
	AN(tok);
  done:
	explicit_bzero(buf, sizeof buf);
	return (tok);
}

// Overwrites in place the value of every environment string that holds the
// secret, as the command line is scrubbed of -T's argument: the service's
// EnvironmentFile= may hold the token, and /proc/PID/environ shows the
// strings the process started with. Returns how many were overwritten.
unsigned
zel_scrub_env(char **envp, const char *secret)
{
	unsigned n = 0;
	char *v;

	if (envp == nullptr || secret == nullptr || *secret == '\0')
		return (0);
	for (; *envp != nullptr; envp++) {
		v = strchr(*envp, '=');
		v = v != nullptr ? v + 1 : *envp;
		if (strstr(v, secret) == nullptr)
			continue;
		memset(v, 0, strlen(v));
		n++;
	}
	return (n);
}

