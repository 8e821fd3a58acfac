// A library that is no COM server: it exports nothing a COM client or the
// registration tool looks for.
extern "C" int velmoNotAServer() { return 1; }
