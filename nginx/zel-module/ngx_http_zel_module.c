
/*
 * zel-agent's checks of a client's header lines, as nginx variables:
 *
 *   $zel_client_zel     "1" when any line has a zel- name (any case, any
 *                       value, empty, repeated), else ""
 *   $zel_foreign_zel    "1" when a zel- name outside the replication
 *                       protocol is there, else ""
 *   $zel_authorization  "1" when an Authorization line is there, empty
 *                       or not, else ""
 *
 * nginx's $http_ variables see only the first line of a name; these walk
 * every line the client sent, once per request.
 */


#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>


typedef struct {
    unsigned  client_zel:1;
    unsigned  foreign_zel:1;
    unsigned  authorization:1;
} ngx_http_zel_ctx_t;


static ngx_int_t ngx_http_zel_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);
static ngx_int_t ngx_http_zel_add_variables(ngx_conf_t *cf);


static ngx_http_module_t  ngx_http_zel_module_ctx = {
    ngx_http_zel_add_variables,            /* preconfiguration */
    NULL,                                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


ngx_module_t  ngx_http_zel_module = {
    NGX_MODULE_V1,
    &ngx_http_zel_module_ctx,              /* module context */
    NULL,                                  /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


enum {
    ngx_http_zel_client_zel,
    ngx_http_zel_foreign_zel,
    ngx_http_zel_authorization
};


/*
 * Not changeable: no "set" and no second definition (js_set of the same
 * name) can replace a check that a security rule depends on.
 */
static ngx_http_variable_t  ngx_http_zel_vars[] = {

    { ngx_string("zel_client_zel"), NULL, ngx_http_zel_variable,
      ngx_http_zel_client_zel, 0, 0 },

    { ngx_string("zel_foreign_zel"), NULL, ngx_http_zel_variable,
      ngx_http_zel_foreign_zel, 0, 0 },

    { ngx_string("zel_authorization"), NULL, ngx_http_zel_variable,
      ngx_http_zel_authorization, 0, 0 },

      ngx_http_null_variable
};


/* The names of the replication protocol; any other zel- name is nobody's. */
static ngx_str_t  ngx_http_zel_protocol[] = {
    ngx_string("zel-version"),
    ngx_string("zel-origin"),
    ngx_string("zel-done"),
    ngx_string("zel-token"),
    ngx_string("zel-xid"),
    ngx_string("zel-method"),
    ngx_null_string
};


static ngx_uint_t
ngx_http_zel_is(ngx_str_t *key, ngx_str_t *name)
{
    return key->len == name->len
           && ngx_strncasecmp(key->data, name->data, name->len) == 0;
}


/* Every line of the list, whatever its hash: each one came from the client. */
static void
ngx_http_zel_walk(ngx_http_request_t *r, ngx_http_zel_ctx_t *ctx)
{
    ngx_str_t        *p;
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    static ngx_str_t  zel = ngx_string("zel-");
    static ngx_str_t  auth = ngx_string("authorization");

    for (part = &r->headers_in.headers.part; part != NULL; part = part->next) {
        h = part->elts;

        for (i = 0; i < part->nelts; i++) {

            if (ngx_http_zel_is(&h[i].key, &auth)) {
                ctx->authorization = 1;
                continue;
            }

            if (h[i].key.len < zel.len
                || ngx_strncasecmp(h[i].key.data, zel.data, zel.len) != 0)
            {
                continue;
            }

            ctx->client_zel = 1;

            for (p = ngx_http_zel_protocol; p->len; p++) {
                if (ngx_http_zel_is(&h[i].key, p)) {
                    break;
                }
            }

            if (p->len == 0) {
                ctx->foreign_zel = 1;
            }
        }
    }
}


static ngx_int_t
ngx_http_zel_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
    uintptr_t data)
{
    ngx_uint_t           set;
    ngx_http_zel_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r, ngx_http_zel_module);

    if (ctx == NULL) {
        ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_zel_ctx_t));
        if (ctx == NULL) {
            return NGX_ERROR;
        }

        ngx_http_zel_walk(r, ctx);
        ngx_http_set_ctx(r, ctx, ngx_http_zel_module);
    }

    switch (data) {

    case ngx_http_zel_client_zel:
        set = ctx->client_zel;
        break;

    case ngx_http_zel_foreign_zel:
        set = ctx->foreign_zel;
        break;

    case ngx_http_zel_authorization:
        set = ctx->authorization;
        break;

    default:
        return NGX_ERROR;
    }

    v->data = (u_char *) "1";
    v->len = set ? 1 : 0;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return NGX_OK;
}


static ngx_int_t
ngx_http_zel_add_variables(ngx_conf_t *cf)
{
    ngx_http_variable_t  *var, *v;

    for (v = ngx_http_zel_vars; v->name.len; v++) {
        var = ngx_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return NGX_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return NGX_OK;
}
