/* The C interface of the kelp_proto ICE library. C99; every exported symbol starts with kelp_. */
#ifndef KELP_PROTO_H
#define KELP_PROTO_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELP_PROTO_BUILD)
#define KELP_API __attribute__((visibility("default")))
#else
#define KELP_API
#endif

/* The library's version as a static, NUL-terminated text ("0.1.0"); never freed by the caller. */
KELP_API const char *kelp_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KELP_PROTO_H */
