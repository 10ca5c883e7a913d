// Human-readable abbreviations of counts, sizes and durations, plus the short
// forms of release strings and host names shown on pages and in logs.  Every
// function returns a new string (free with pool_default_free), or null when
// memory runs out.
#pragma once

#include "agentcore.h"

// "999999", "1.50 million", "12.3 billion", ... up to quadrillions.
AC_API char* abbrev_format_number(int64_t count);
// "1023 bytes", "1.00 KB", "10.0 KB", "100 MB", ... in powers of 1024.
AC_API char* abbrev_format_bytes(int64_t bytes);
AC_API char* abbrev_format_kbytes(int64_t kbytes);
AC_API char* abbrev_format_mbytes(int64_t mbytes);
// "59 seconds", "1.5 minutes", ... "2.0 years".
AC_API char* abbrev_format_seconds(int64_t seconds);
AC_API char* abbrev_format_days(int64_t days);
// The release token of an operating-system or build version text, e.g.
// "Tarvex Release 7.3.1: Mon ..." gives "7.3.1".
AC_API char* abbrev_format_release(const char* version);
// A host name without its domain ("node1.example.org" gives "node1");
// addresses and names without a domain are copied as they are.
AC_API char* abbrev_format_host(const char* host);
// An amount with two decimals and thousands separators: "-1,234,567.89".
AC_API char* abbrev_format_currency(double amount);
