// The GSSAPI entry points that the static libssh refers to, each forwarding to the system's
// libgssapi_krb5, which is opened the first time one of them is called.
//
// Debian ships GSSAPI only as a shared library, with the Kerberos libraries behind it. Linking it
// would load five libraries at every start, although libssh calls into it only for the
// gssapi-with-mic login, which tolvar never starts. Without the library every call reports
// GSS_S_UNAVAILABLE.

#include <dlfcn.h>
#include <gssapi/gssapi.h>

namespace {

// The function-local static makes dlopen run only on the first call, even when several threads
// call at once. A failed open stays nullptr for the rest of the process and is not retried.
// RTLD_NOW resolves the library's symbols when it loads, and RTLD_LOCAL keeps its symbols from
// satisfying lookups by libraries loaded later.
void* gssapiLibrary() {
  static void* const library = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
  return library;
}

// The library's own definition of `name`, or nullptr; `self` only gives the type.
template <typename Fn>
Fn* resolve(Fn* /*self*/, const char* name) {
  // Every resolve goes through here, so the first forwarded call of any kind is the one that opens
  // the library.
  void* library = gssapiLibrary();
  // Looking up through the handle rather than RTLD_DEFAULT avoids finding the forwarder itself.
  // The cast relies on each forwarder being declared with the same signature as gssapi.h gives the
  // real function.
  return library ? reinterpret_cast<Fn*>(dlsym(library, name)) : nullptr;
}

// This is the result when the library or the symbol is missing. Callers may read the minor status
// next to the major code, so it is cleared rather than left unset. A null `minor` is tolerated.
OM_uint32 unavailable(OM_uint32* minor) {
  if (minor)
    *minor = 0;
  return GSS_S_UNAVAILABLE;
}

// RFC 2744's name types, which GSSAPI implementations compare by value.
unsigned char userNameOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};
unsigned char hostServiceOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};
// The length comes from sizeof, so it always follows the array's byte count.
gss_OID_desc userName = {sizeof userNameOid, userNameOid};
gss_OID_desc hostService = {sizeof hostServiceOid, hostServiceOid};

}  // namespace

// Forwards one call: resolved once, then called directly.
#define TOLVAR_GSS_FORWARD(name, minor, ...)              \
  static auto* const forwarded = resolve(&::name, #name); \
  return forwarded ? forwarded(minor, __VA_ARGS__) : unavailable(minor)

extern "C" {

// These definitions satisfy the static libssh's references to the name-type variables without
// linking libgssapi. They point at local copies, not at the library's own objects, which works
// only because implementations compare the OID bytes.
gss_OID GSS_C_NT_USER_NAME = &userName;
gss_OID GSS_C_NT_HOSTBASED_SERVICE = &hostService;

// Each forwarder expands the macro into its own static `forwarded`, so each name is looked up
// once, on its own first call. `&::name` is this very function and serves only to fix the pointer
// type. If the lookup fails, that function answers GSS_S_UNAVAILABLE for the rest of the process.
OM_uint32 gss_accept_sec_context(OM_uint32* minor, gss_ctx_id_t* context, gss_cred_id_t cred,
                                 gss_buffer_t input, gss_channel_bindings_t bindings,
                                 gss_name_t* source, gss_OID* mech, gss_buffer_t output,
                                 OM_uint32* flags, OM_uint32* time, gss_cred_id_t* delegated) {
  TOLVAR_GSS_FORWARD(gss_accept_sec_context, minor, context, cred, input, bindings, source, mech,
                     output, flags, time, delegated);
}

OM_uint32 gss_acquire_cred(OM_uint32* minor, gss_name_t name, OM_uint32 time, gss_OID_set mechs,
                           gss_cred_usage_t usage, gss_cred_id_t* cred, gss_OID_set* actualMechs,
                           OM_uint32* actualTime) {
  TOLVAR_GSS_FORWARD(gss_acquire_cred, minor, name, time, mechs, usage, cred, actualMechs,
                     actualTime);
}

OM_uint32 gss_add_oid_set_member(OM_uint32* minor, gss_OID member, gss_OID_set* set) {
  TOLVAR_GSS_FORWARD(gss_add_oid_set_member, minor, member, set);
}

OM_uint32 gss_create_empty_oid_set(OM_uint32* minor, gss_OID_set* set) {
  TOLVAR_GSS_FORWARD(gss_create_empty_oid_set, minor, set);
}

OM_uint32 gss_display_name(OM_uint32* minor, gss_name_t name, gss_buffer_t output, gss_OID* type) {
  TOLVAR_GSS_FORWARD(gss_display_name, minor, name, output, type);
}

// `context` is the in/out message context that lets a caller fetch several messages for one
// status.
OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int statusType, gss_OID mech,
                             OM_uint32* context, gss_buffer_t output) {
  TOLVAR_GSS_FORWARD(gss_display_status, minor, status, statusType, mech, context, output);
}

OM_uint32 gss_get_mic(OM_uint32* minor, gss_ctx_id_t context, gss_qop_t qop, gss_buffer_t message,
                      gss_buffer_t token) {
  TOLVAR_GSS_FORWARD(gss_get_mic, minor, context, qop, message, token);
}

OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t input, gss_OID type, gss_name_t* output) {
  TOLVAR_GSS_FORWARD(gss_import_name, minor, input, type, output);
}

OM_uint32 gss_indicate_mechs(OM_uint32* minor, gss_OID_set* mechs) {
  TOLVAR_GSS_FORWARD(gss_indicate_mechs, minor, mechs);
}

OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t cred, gss_ctx_id_t* context,
                               gss_name_t target, gss_OID mech, OM_uint32 flags, OM_uint32 time,
                               gss_channel_bindings_t bindings, gss_buffer_t input,
                               gss_OID* actualMech, gss_buffer_t output, OM_uint32* retFlags,
                               OM_uint32* retTime) {
  TOLVAR_GSS_FORWARD(gss_init_sec_context, minor, cred, context, target, mech, flags, time,
                     bindings, input, actualMech, output, retFlags, retTime);
}

OM_uint32 gss_inquire_cred(OM_uint32* minor, gss_cred_id_t cred, gss_name_t* name,
                           OM_uint32* lifetime, gss_cred_usage_t* usage, gss_OID_set* mechs) {
  TOLVAR_GSS_FORWARD(gss_inquire_cred, minor, cred, name, lifetime, usage, mechs);
}

OM_uint32 gss_inquire_cred_by_mech(OM_uint32* minor, gss_cred_id_t cred, gss_OID mech,
                                   gss_name_t* name, OM_uint32* initLifetime,
                                   OM_uint32* acceptLifetime, gss_cred_usage_t* usage) {
  TOLVAR_GSS_FORWARD(gss_inquire_cred_by_mech, minor, cred, mech, name, initLifetime,
                     acceptLifetime, usage);
}

// Buffers handed out by the library must be released by the library, so this forwards too, like
// the other release calls.
OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  TOLVAR_GSS_FORWARD(gss_release_buffer, minor, buffer);
}

OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* cred) {
  TOLVAR_GSS_FORWARD(gss_release_cred, minor, cred);
}

OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
  TOLVAR_GSS_FORWARD(gss_release_name, minor, name);
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set) {
  TOLVAR_GSS_FORWARD(gss_release_oid_set, minor, set);
}

OM_uint32 gss_test_oid_set_member(OM_uint32* minor, gss_OID member, gss_OID_set set, int* present) {
  TOLVAR_GSS_FORWARD(gss_test_oid_set_member, minor, member, set, present);
}

OM_uint32 gss_verify_mic(OM_uint32* minor, gss_ctx_id_t context, gss_buffer_t message,
                         gss_buffer_t token, gss_qop_t* qop) {
  TOLVAR_GSS_FORWARD(gss_verify_mic, minor, context, message, token, qop);
}

}  // extern "C"
