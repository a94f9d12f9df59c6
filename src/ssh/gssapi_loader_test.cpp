/*
 * This test checks the forwarders against the installed libgssapi_krb5. It lists the mechanisms
 * and looks for one by OID, round-trips a name through import and display for both locally defined
 * name types, and asks for a status message. Without the library, the first call returns
 * GSS_S_UNAVAILABLE and the test stops there.
 */
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// GSSAPI buffers need not end in a NUL, so the length is passed explicitly.
std::string text(const gss_buffer_desc& buffer) {
  return std::string(static_cast<const char*>(buffer.value), buffer.length);
}

// The comparison is by bytes because the library returns its own OID object, never the local copy.
bool sameOid(gss_const_OID a, gss_const_OID b) {
  return a->length == b->length && std::memcmp(a->elements, b->elements, a->length) == 0;
}

}  // namespace

// Calls reach the system's GSSAPI library through the forwarding definitions, and the name types
// we define are the ones it knows.
TEST(GssapiLoader, ForwardsToTheSystemLibrary) {
  OM_uint32 minor = 0;
  gss_OID_set mechs = GSS_C_NO_OID_SET;
  // This is an ASSERT because every later step needs the set that this call fills in.
  ASSERT_EQ(gss_indicate_mechs(&minor, &mechs), GSS_S_COMPLETE);
  unsigned char krb5[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
  gss_OID_desc krb5Mech = {sizeof krb5, krb5};
  int present = 0;
  EXPECT_EQ(gss_test_oid_set_member(&minor, &krb5Mech, mechs, &present), GSS_S_COMPLETE);
  EXPECT_TRUE(present);
  EXPECT_EQ(gss_release_oid_set(&minor, &mechs), GSS_S_COMPLETE);

  for (gss_OID type : {GSS_C_NT_HOSTBASED_SERVICE, GSS_C_NT_USER_NAME}) {
    std::string written = "host@localhost";
    gss_buffer_desc input = {written.size(), written.data()};
    gss_name_t name = GSS_C_NO_NAME;
    ASSERT_EQ(gss_import_name(&minor, &input, type, &name), GSS_S_COMPLETE);
    gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
    gss_OID shownType = GSS_C_NO_OID;
    ASSERT_EQ(gss_display_name(&minor, name, &shown, &shownType), GSS_S_COMPLETE);
    EXPECT_EQ(text(shown), written);
    // A match shows that the local OID bytes are ones the library recognises as the same name
    // type.
    EXPECT_TRUE(sameOid(shownType, type));
    gss_release_buffer(&minor, &shown);
    gss_release_name(&minor, &name);
  }

  // Zero starts a fresh message context, as the first call of gss_display_status requires.
  OM_uint32 context = 0;
  gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
  ASSERT_EQ(gss_display_status(&minor, GSS_S_BAD_NAMETYPE, GSS_C_GSS_CODE, GSS_C_NO_OID, &context,
                               &message),
            GSS_S_COMPLETE);
  EXPECT_NE(text(message).find("name"), std::string::npos) << text(message);
  gss_release_buffer(&minor, &message);
}
