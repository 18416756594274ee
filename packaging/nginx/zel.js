// What zel-nginx-log needs of a request that nginx's own variables cannot
// give: the client's header lines as they came, and the request body.
//
// Values set here are shared by a request and its subrequests, so only
// what a subrequest inherits from its page anyway comes from here; every
// other field of the log line is one of nginx's variables.

// "Name: value" lines in the order the client sent them, "\n" between
// them (nginx never lets a line feed into a header); "Name:" for an empty
// value. A replication request's token is left out: the access log and the
// live log are read by other processes, and the agent never sends a
// client's token on anyway.
function headers(r) {
    var h = r.rawHeadersIn;
    var out = [];

    for (var i = 0; i < h.length; i++) {
        if (h[i][0].toLowerCase() === 'zel-token')
            continue;
        out.push(h[i][1] === '' ? h[i][0] + ':' : h[i][0] + ': ' + h[i][1]);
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

export default {headers, body};
