// What zel-nginx-log and the generated configuration need of a request that
// nginx's own variables cannot give: the client's header lines as they
// came, the request body, and facts about every header line (nginx's
// $http_ variables see only the first line of a name).
//
// Values set here are shared by a request and its subrequests, so only
// what a subrequest inherits from its page anyway comes from here; every
// other field of the log line is one of nginx's variables.

import fs from 'fs';
import crypto from 'crypto';

// The names of the replication protocol; any other zel- name is nobody's.
var PROTOCOL = ['zel-version', 'zel-origin', 'zel-done', 'zel-token', 'zel-xid',
    'zel-method'];

function zel_name(name) {
    return name.toLowerCase().startsWith('zel-');
}

// "Name: value" lines in the order the client sent them, "\n" between
// them (nginx never lets a line feed into a header); "Name:" for an empty
// value. A replication request's token is left out, and so are the values
// of credentials: the access log is read by other processes, and the agent
// never sends a client's token or credentials on.
function headers(r) {
    var h = r.rawHeadersIn;
    var out = [];

    for (var i = 0; i < h.length; i++) {
        var n = h[i][0].toLowerCase();

        if (n === 'zel-token')
            continue;
        if (h[i][1] === '' || n === 'authorization' ||
            n === 'proxy-authorization')
            out.push(h[i][0] + ':');
        else
            out.push(h[i][0] + ': ' + h[i][1]);
    }
    return out.join('\n');
}

// The body in base64, '' for none, '-' for a body nginx did not keep in
// memory (a temporary file, or passed on unbuffered): it cannot be sent
// again, so the request is not replicated.
function body(r) {
    var b;

    try {
        b = r.requestBuffer;
    } catch (e) {
        return '-';
    }
    if (b !== undefined)
        return b.toString('base64');
    if (r.headersIn['Transfer-Encoding'] !== undefined ||
        Number(r.headersIn['Content-Length'] || 0) > 0)
        return '-';
    return '';
}

// "1" for a request that carried the cluster's token: a peer's agent.
function from_node(r) {
    return r.variables.zel_token_ok === '1' ? '1' : '0';
}

// "1" when any line of the request has a zel- name, whatever its value.
function client_zel(r) {
    var h = r.rawHeadersIn;

    for (var i = 0; i < h.length; i++)
        if (zel_name(h[i][0]))
            return '1';
    return '';
}

// "1" when a zel- name outside the protocol is there.
function foreign_zel(r) {
    var h = r.rawHeadersIn;

    for (var i = 0; i < h.length; i++) {
        var n = h[i][0].toLowerCase();

        if (zel_name(n) && PROTOCOL.indexOf(n) < 0)
            return '1';
    }
    return '';
}

// "1" when the request has an Authorization line, empty or not.
function authorization(r) {
    var h = r.rawHeadersIn;

    for (var i = 0; i < h.length; i++)
        if (h[i][0].toLowerCase() === 'authorization')
            return '1';
    return '';
}

// nginx's cache file of an md5 under $zel_cache_dir, by $zel_cache_levels.
function cache_file(r, md5) {
    var hex = md5.toString('hex');
    var path = r.variables.zel_cache_dir;
    var at = hex.length;
    var levels = r.variables.zel_cache_levels ?
        r.variables.zel_cache_levels.split(':') : [];

    for (var i = 0; i < levels.length; i++) {
        var n = Number(levels[i]);

        path += '/' + hex.substring(at - n, at);
        at -= n;
    }
    return path + '/' + hex;
}

// The md5 nginx files a variant under: the key's md5, then per name of
// the stored Vary "name:" and the request's values of that name, the
// Accept-Charset, -Encoding and -Language values with their blanks and
// commas made single commas, then CRLF.
function variant(r, key_md5, vary) {
    var md5 = crypto.createHash('md5');
    var names = vary.toLowerCase().split(/[ ,]+/);
    var h = r.rawHeadersIn;

    md5.update(key_md5);
    for (var i = 0; i < names.length; i++) {
        var name = names[i];
        var normalize = name === 'accept-charset' ||
            name === 'accept-encoding' || name === 'accept-language';
        var vals = [];

        if (name === '')
            continue;
        for (var j = 0; j < h.length; j++) {
            if (h[j][0].toLowerCase() !== name)
                continue;
            if (!normalize) {
                vals.push(h[j][1]);
                continue;
            }
            var items = h[j][1].split(/[ ,]+/);

            for (var k = 0; k < items.length; k++)
                if (items[k] !== '')
                    vals.push(items[k]);
        }
        md5.update(name + ':');
        md5.update(vals.join(','));
        md5.update('\r\n');
    }
    return md5.digest();
}

// Offsets in nginx's (1.22) cache file header, version 5.
var HDR_SIZE = 336, HDR_VERSION = 5, HDR_VARY_LEN = 187, HDR_VARY = 188,
    HDR_VARIANT = 316;

// The replication server's proxy_cache_bypass. nginx files the first
// variant of a Vary answer under the key's md5 and each further one under
// an md5 of its own, which only a cache lookup finds; a bypass stores
// under the key's md5 whatever the variant. So: "1" (bypass, the copy
// replaces what is there) when the key's file holds this variant or an
// answer without Vary; otherwise "" (a lookup, which stores this variant
// under its own md5), with this variant's file removed first, so that the
// lookup misses and the copy replaces it too. Without a file, a lookup
// too: under the cache lock, of two variants replicated at once the
// second finds the first's file and goes to its own.
function refresh(r) {
    if (!r.variables.zel_cache_dir)
        return '';
    var key = Buffer.concat(['host', 'uri', 'is_args', 'args'].map(
        function (n) { return r.rawVariables[n] || Buffer.alloc(0); }));
    var key_md5 = crypto.createHash('md5').update(key).digest();
    var b = Buffer.alloc(HDR_SIZE);
    var fd, n;

    var path = cache_file(r, key_md5);

    try {
        // A FIFO there would hold this worker in open() for good.
        if (!fs.lstatSync(path).isFile())
            return '';
        fd = fs.openSync(path, 'r');
    } catch (e) {
        return '';
    }
    try {
        n = fs.readSync(fd, b, 0, HDR_SIZE, 0);
    } catch (e) {
        n = 0;
    }
    fs.closeSync(fd);
    if (n < HDR_SIZE || b.readUInt32LE(0) !== HDR_VERSION ||
        b[HDR_VARY_LEN] === 0 || b[HDR_VARY_LEN] > HDR_VARIANT - HDR_VARY)
        return '1';
    var vary = b.slice(HDR_VARY, HDR_VARY + b[HDR_VARY_LEN]).toString();
    var v = variant(r, key_md5, vary);

    if (v.equals(b.slice(HDR_VARIANT, HDR_VARIANT + 16)))
        return '1';
    try {
        fs.unlinkSync(cache_file(r, v));
    } catch (e) {
        // None yet.
    }
    return '';
}

export default {headers, body, from_node, client_zel, foreign_zel,
    authorization, refresh};
