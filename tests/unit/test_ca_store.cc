// The CA store of -c and -C: what it trusts, how a load fails, and that it is
// read when loaded, at start and at each reload, not in between.
#include "support_zel.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qslog.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zel_htc.h"

namespace {

void
add_ext(X509 *x, X509 *issuer, int nid, const char *value)
{
	X509V3_CTX ctx;

	X509V3_set_ctx_nodb(&ctx);
	X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
	X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
	ASSERT_NE(e, nullptr);
	ASSERT_EQ(X509_add_ext(x, e, -1), 1);
	X509_EXTENSION_free(e);
}

X509 *
cert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key,
    long serial)
{
	X509 *x = X509_new();

	EXPECT_EQ(X509_set_version(x, 2), 1);
	ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
	X509_gmtime_adj(X509_getm_notBefore(x), -3600);
	X509_gmtime_adj(X509_getm_notAfter(x), 86400);
	EXPECT_EQ(X509_set_pubkey(x, key), 1);
	X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
	    reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
	X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ?
	    issuer : x));
	if (issuer == nullptr) {
		add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE");
		add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
	} else {
		add_ext(x, issuer, NID_basic_constraints, "CA:FALSE");
		add_ext(x, issuer, NID_ext_key_usage, "serverAuth");
	}
	EXPECT_GT(X509_sign(x, issuer_key, EVP_sha256()), 0);
	return x;
}

// An authority of its own name and a server certificate it signed.
struct Authority {
	EVP_PKEY *key = EVP_EC_gen("P-256");
	EVP_PKEY *leaf_key = EVP_EC_gen("P-256");
	X509 *ca, *leaf;

	explicit Authority(const std::string &name, long serial)
	{
		ca = cert(("test CA " + name).c_str(), key, nullptr, key, serial);
		leaf = cert("peer.test", leaf_key, ca, key, serial + 100);
	}
	~Authority()
	{
		X509_free(leaf);
		X509_free(ca);
		EVP_PKEY_free(leaf_key);
		EVP_PKEY_free(key);
	}
};

void
write_pem(const std::string &path, std::initializer_list<X509 *> certs)
{
	FILE *f = fopen(path.c_str(), "w");

	ASSERT_NE(f, nullptr) << path;
	for (X509 *x : certs)
		EXPECT_EQ(PEM_write_X509(f, x), 1);
	fclose(f);
}

void
write_text(const std::string &path, const char *text)
{
	FILE *f = fopen(path.c_str(), "w");

	ASSERT_NE(f, nullptr) << path;
	fputs(text, f);
	fclose(f);
}

// A hashed directory as openssl rehash makes it: the authority under the
// hash of its name.
void
put_hashed(const std::string &dir, X509 *ca)
{
	int ok = 0;
	unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(ca),
	    nullptr, nullptr, &ok);
	char name[32];

	ASSERT_EQ(ok, 1);
	snprintf(name, sizeof name, "/%08lx.0", hash);
	write_pem(dir + name, {ca});
}

bool
trusts(X509_STORE *st, X509 *leaf)
{
	X509_STORE_CTX *ctx = X509_STORE_CTX_new();
	bool ok;

	EXPECT_EQ(X509_STORE_CTX_init(ctx, st, leaf, nullptr), 1);
	ok = X509_verify_cert(ctx) == 1;
	X509_STORE_CTX_free(ctx);
	ERR_clear_error();
	return ok;
}

class CaStore : public ::testing::Test {
protected:
	Authority a{"a", 1}, b{"b", 2}, c{"c", 3};
	std::string dir, file_a, dir_b;

	void SetUp() override
	{
		char tmpl[] = "/tmp/zel-ca-store-XXXXXX";

		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		file_a = dir + "/a.pem";
		write_pem(file_a, {a.ca});
		dir_b = dir + "/b";
		ASSERT_EQ(mkdir(dir_b.c_str(), 0700), 0);
		put_hashed(dir_b, b.ca);
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}
	// Which of a, b and c the store trusts.
	std::string
	trusted(X509_STORE *st)
	{
		std::string out;

		for (auto [name, au] : {std::pair{"a", &a}, {"b", &b}, {"c", &c}})
			if (trusts(st, au->leaf))
				out += name;
		return out;
	}
};

TEST_F(CaStore, TrustTable)
{
	struct {
		bool file, dir;
		const char *trusted;
	} cases[] = {
		{true, false, "a"},
		{false, true, "b"},
		{true, true, "ab"},
		{false, false, ""},
	};
	for (const auto &t : cases) {
		const char *bad = "unset";
		std::string why;
		X509_STORE *st = htc_ca_store(t.file ? file_a.c_str() : nullptr,
		    t.dir ? dir_b.c_str() : nullptr, nullptr, &bad, why);

		ASSERT_NE(st, nullptr) << why;
		EXPECT_EQ(bad, nullptr);
		EXPECT_EQ(trusted(st), t.trusted) << t.file << t.dir;
		X509_STORE_free(st);
	}
}

// A -c file is read only when it is a regular file: a FIFO or a device is
// refused at once, never waited on; a symbolic link to a good file is fine.
TEST_F(CaStore, FileChecks)
{
	std::string junk = dir + "/junk.pem", missing = dir + "/missing.pem",
	    fifo = dir + "/fifo.pem", to_fifo = dir + "/to-fifo.pem",
	    to_a = dir + "/to-a.pem", empty = dir + "/empty.pem";

	write_text(junk, "no certificate here\n");
	write_text(empty, "");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ASSERT_EQ(symlink(fifo.c_str(), to_fifo.c_str()), 0);
	ASSERT_EQ(symlink(file_a.c_str(), to_a.c_str()), 0);
	struct {
		std::string path;
		const char *why;	// null: loads
	} cases[] = {
		{file_a, nullptr},
		{to_a, nullptr},
		{junk, "no certificate or crl found"},
		{empty, "no certificate or crl found"},
		{missing, "No such file or directory"},
		{fifo, "not a regular file"},
		{to_fifo, "not a regular file"},
		{"/dev/zero", "not a regular file"},
		{"/dev/null", "not a regular file"},
		{dir_b, "not a regular file"},
	};
	for (const auto &t : cases) {
		const char *bad = nullptr;
		std::string why;
		X509_STORE *st = htc_ca_store(t.path.c_str(), dir_b.c_str(),
		    nullptr, &bad, why);

		if (t.why == nullptr) {
			ASSERT_NE(st, nullptr) << t.path << ": " << why;
			EXPECT_EQ(trusted(st), "ab") << t.path;
			X509_STORE_free(st);
		} else {
			EXPECT_EQ(st, nullptr) << t.path;
			EXPECT_EQ(bad, t.path.c_str());
			EXPECT_EQ(why, t.why) << t.path;
		}
		EXPECT_EQ(ERR_peek_error(), 0u) << t.path << ": error queue left";
	}
}

TEST_F(CaStore, ReadRegularTable)
{
	std::string big = dir + "/big", fifo = dir + "/fifo";

	write_text(big, std::string(100, 'x').c_str());
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	struct {
		std::string path;
		size_t max;
		int rc;
		const char *why;
		size_t len;
	} cases[] = {
		{big, 100, 1, "", 100},
		{big, 99, 0, "larger than 99 bytes", 0},
		{dir + "/none", 100, -1, "No such file or directory", 0},
		{fifo, 100, 0, "not a regular file", 0},
		{"/dev/zero", 100, 0, "not a regular file", 0},
		{dir, 100, 0, "not a regular file", 0},
	};
	for (const auto &t : cases) {
		std::string data = "left over", why;

		EXPECT_EQ(htc_read_regular(t.path.c_str(), t.max, data, why),
		    t.rc) << t.path;
		EXPECT_EQ(why, t.why) << t.path;
		EXPECT_EQ(data.size(), t.len) << t.path;
	}
}

// The directory is read when a chain needs an authority: one put there
// after the store was built is found. An entry under a hash name that is
// no regular file is skipped, said once, and hides no later entry.
TEST_F(CaStore, DirectoryLookupTakesRegularFilesOnly)
{
	zt::Capture::clear();
	qslog *log = qslog_init(nullptr, QSLOG_FOREGROUND, 0);
	log->err = zt::Capture::err;
	std::string d = dir + "/lazy";
	ASSERT_EQ(mkdir(d.c_str(), 0700), 0);

	const char *bad = nullptr;
	std::string why;
	X509_STORE *st = htc_ca_store(nullptr, d.c_str(), log, &bad, why);
	ASSERT_NE(st, nullptr) << why;
	EXPECT_EQ(trusted(st), "");

	// b under HASH.0 as a FIFO, then for real under HASH.1; a under
	// HASH.0 as a link to /dev/zero; c under its own name.
	auto hashed = [&](X509 *ca, int k) {
		int ok = 0;
		char name[32];
		unsigned long h = X509_NAME_hash_ex(X509_get_subject_name(ca),
		    nullptr, nullptr, &ok);

		EXPECT_EQ(ok, 1);
		snprintf(name, sizeof name, "/%08lx.%d", h, k);
		return d + name;
	};
	std::string fifo_b = hashed(b.ca, 0), zero_a = hashed(a.ca, 0);
	ASSERT_EQ(mkfifo(fifo_b.c_str(), 0600), 0);
	write_pem(hashed(b.ca, 1), {b.ca});
	ASSERT_EQ(symlink("/dev/zero", zero_a.c_str()), 0);
	write_pem(hashed(c.ca, 0), {c.ca});
	for (int round = 0; round < 2; round++)
		EXPECT_EQ(trusted(st), "bc") << round;
	EXPECT_EQ(zt::Capture::errors(),
	    "zel_htc: CA directory entry " + zero_a +
	    " skipped: not a regular file\n"
	    "zel_htc: CA directory entry " + fifo_b +
	    " skipped: not a regular file\n");
	X509_STORE_free(st);
	qslog_free(&log);
}

TEST_F(CaStore, DirectoryMustBeOne)
{
	std::string fifo = dir + "/fifo";

	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	for (const std::string &path : {file_a, fifo, dir + "/none"}) {
		const char *bad = nullptr;
		std::string why;

		EXPECT_EQ(htc_ca_store(nullptr, path.c_str(), nullptr, &bad,
		    why), nullptr) << path;
		EXPECT_EQ(bad, path.c_str());
		EXPECT_NE(why, "") << path;
	}
}

// Without -c or -C the store holds libcurl's default file and directory,
// as libcurl would load them; each option replaces its own default only.
TEST(CaSources, Table)
{
	struct {
		const char *c, *C, *file, *dir;
	} cases[] = {
		{nullptr, nullptr, "DEF.crt", "DEFDIR"},
		{"c.pem", nullptr, "c.pem", "DEFDIR"},
		{nullptr, "cdir", "DEF.crt", "cdir"},
		{"c.pem", "cdir", "c.pem", "cdir"},
	};
	for (const auto &t : cases) {
		zel_opts o{};
		const char *file, *dir;

		o.ca_info = const_cast<char *>(t.c);
		o.ca_path = const_cast<char *>(t.C);
		htc_ca_sources(&o, "DEF.crt", "DEFDIR", &file, &dir);
		EXPECT_STREQ(file, t.file);
		EXPECT_STREQ(dir, t.dir);
	}
	zel_opts o{};
	const char *file, *dir;
	htc_ca_sources(&o, nullptr, nullptr, &file, &dir);
	EXPECT_EQ(file, nullptr);
	EXPECT_EQ(dir, nullptr);
}

// The engine loads -c at start and again only when told to reload; a file
// that no longer loads leaves the store in use.
TEST_F(CaStore, ReadAtStartAndAtEachReload)
{
	zt::Agent ag("X: self P1", 0);
	std::string bundle = dir + "/bundle.pem";

	ag.node("P1")->https = 1;
	write_pem(bundle, {a.ca});
	ag.opts.ca_info = strdup(bundle.c_str());
	zel_htc_init(&ag.z);
	X509_STORE *st = htc_ca_current(&ag.z);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(trusted(st), "a");
	X509_STORE_free(st);

	write_pem(bundle, {c.ca});
	st = htc_ca_current(&ag.z);
	EXPECT_EQ(trusted(st), "a");
	X509_STORE_free(st);
	zel_htc_reload(&ag.z);
	st = htc_ca_current(&ag.z);
	EXPECT_EQ(trusted(st), "c");

	write_text(bundle, "no certificate here\n");
	zt::Capture::clear();
	zel_htc_reload(&ag.z);
	X509_STORE *kept = htc_ca_current(&ag.z);
	EXPECT_EQ(kept, st);
	EXPECT_EQ(trusted(kept), "c");
	EXPECT_EQ(zt::Capture::errors(), "zel_htc: Could not load the CAs of " +
	    bundle + " on reload, the previous ones stay: no certificate or "
	    "crl found\n");
	X509_STORE_free(kept);
	// The store a connection still holds outlives the next reload.
	write_pem(bundle, {b.ca});
	zel_htc_reload(&ag.z);
	EXPECT_EQ(trusted(st), "c");
	X509_STORE_free(st);

	ag.z.do_exit = 1;
	zel_htc_wait(&ag.z);
	free(ag.opts.ca_info);
	ag.opts.ca_info = nullptr;
}

// Nothing to verify, or no one to verify: no store, and the system's
// bundle is not read.
TEST_F(CaStore, NoneWithoutVerificationOrHttpsPeer)
{
	for (bool insecure : {true, false}) {
		zt::Agent ag("X: self P1; Y: A", 0);

		ag.node("A")->https = insecure;
		ag.opts.insecure = insecure;
		ag.opts.ca_info = strdup(file_a.c_str());
		zel_htc_init(&ag.z);
		EXPECT_EQ(htc_ca_current(&ag.z), nullptr) << insecure;
		zel_htc_reload(&ag.z);
		EXPECT_EQ(htc_ca_current(&ag.z), nullptr) << insecure;
		ag.z.do_exit = 1;
		zel_htc_wait(&ag.z);
		free(ag.opts.ca_info);
		ag.opts.ca_info = nullptr;
	}
}

}  // namespace
