// curltools.cpp: the receive buffer of the HTTPS text read and its libcurl
// write callback.
#include "curltools.h"

#include <cstdlib>
#include <cstring>

#include "ulogger.h"

void CurlReaderInitString(pstring* s) {
  TRACE_SCOPE();
  s->len = 0;
  // len is 0, so the single byte holds only the terminator and ptr is a valid empty string before
  // any data arrives.
  s->ptr = static_cast<char*>(malloc(s->len + 1));
  if (s->ptr == nullptr) {
    ULOG(LOGLEVEL_ALERT, "malloc() failed");
    exit(1);
  }
  s->ptr[0] = '\0';
}

size_t CurlReaderCallBack(void* ptr, size_t size, size_t nmemb, pstring* s) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_DEBUG, "CURL reader callback triggered.");
  const size_t count = size * nmemb;
  const size_t new_len = s->len + count;
  // With 1,048,000 bytes held, a 1,000-byte chunk gives 1,049,000, above 1,048,576; returning 0
  // makes libcurl end the transfer with a write error, and the bytes already held stay.
  if (new_len > kMaxTextBody) {
    ULOG(LOGLEVEL_ERR, "Refusing text body larger than %zu bytes.", kMaxTextBody);
    return 0;
  }
  // One extra byte keeps the terminator after each append.
  char* grown = static_cast<char*>(realloc(s->ptr, new_len + 1));
  if (grown == nullptr) {
    ULOG(LOGLEVEL_ALERT, "realloc() failed");
    exit(1);
  }
  s->ptr = grown;
  memcpy(s->ptr + s->len, ptr, count);
  s->ptr[new_len] = '\0';
  s->len = new_len;
  ULOG(LOGLEVEL_DEBUG, "CURL reader callback read %d-byte packet.", static_cast<int>(count));
  return count;
}

PstringOwner::~PstringOwner() { free(s->ptr); }

CurlGlobal::CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }

CurlGlobal::~CurlGlobal() { curl_global_cleanup(); }
