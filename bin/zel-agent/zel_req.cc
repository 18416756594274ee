// module zel_req
// placeholder: reference release only, until the request module lands.

#include <cstdlib>

#include "zel_req.h"

void
zel_req_free(struct zel_req *req)
{
	CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);
	QAS_assert(req->refcnt > 0);
	if (--req->refcnt > 0)
		return;
	req->magic = 0;
	free(req);
}
