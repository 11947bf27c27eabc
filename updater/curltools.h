// curltools.h: the receive buffer for reading a small text file over HTTPS
// with libcurl, its write callback, and the RAII owners of libcurl's global
// state and easy handle.
// A body larger than kMaxTextBody fails the transfer: the repository's text
// files are short version strings, and a broken server must not grow the
// daemon without bound.
#pragma once

#include <cstddef>
#include <curl/curl.h>
#include <memory>

// A growable, zero-terminated byte buffer: `ptr` holds `len` received bytes
// followed by one zero byte.
struct pstring {
  char* ptr;
  size_t len;
};

const size_t kMaxTextBody = 1024 * 1024;

// Sets `s` to an empty buffer of one zero byte. Ends the process with
// status 1 when no memory can be had.
void CurlReaderInitString(pstring* s);
// libcurl write callback: appends the bytes to `s`. Returns the count taken;
// a short count (which fails the transfer) once the body would pass
// kMaxTextBody.
size_t CurlReaderCallBack(void* ptr, size_t size, size_t nmemb, pstring* s);

// Frees a pstring's block when the read is over, whatever its outcome.
struct PstringOwner {
  explicit PstringOwner(pstring* _s) : s(_s) {}
  ~PstringOwner();
  PstringOwner(const PstringOwner&) = delete;
  PstringOwner& operator=(const PstringOwner&) = delete;
  pstring* s;
};

// Owns libcurl's global state for the duration of one read.
struct CurlGlobal {
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

struct CurlEasyCleanup {
  void operator()(CURL* _curl) const { curl_easy_cleanup(_curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyCleanup>;
