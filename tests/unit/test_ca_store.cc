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
		const char *bad = "unset", *why = "unset";
		X509_STORE *st = htc_ca_store(t.file ? file_a.c_str() : nullptr,
		    t.dir ? dir_b.c_str() : nullptr, &bad, &why);

		ASSERT_NE(st, nullptr) << why;
		EXPECT_EQ(bad, nullptr);
		EXPECT_EQ(trusted(st), t.trusted) << t.file << t.dir;
		X509_STORE_free(st);
	}
}

TEST_F(CaStore, FailedLoadNamesThePath)
{
	std::string junk = dir + "/junk.pem", missing = dir + "/missing.pem";

	write_text(junk, "no certificate here\n");
	for (const std::string &path : {junk, missing}) {
		const char *bad = nullptr, *why = nullptr;

		EXPECT_EQ(htc_ca_store(path.c_str(), dir_b.c_str(), &bad, &why),
		    nullptr);
		EXPECT_EQ(bad, path.c_str());
		ASSERT_NE(why, nullptr);
		EXPECT_STRNE(why, "");
		EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind";
	}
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
