/* headers_compile.c - the network and request-engine headers compile as C. */
#include "http/http.h"
#include "http/fetch.h"
#include "net/net.h"

int netHeadersCompileAsC(void);

int netHeadersCompileAsC(void)
{
    HttpRequest request;
    request.timeout = HTTP_DEFAULT_TIMEOUT;
    return request.timeout + NET_OPT_DEFAULT + FETCH_TIMEOUT;
}
