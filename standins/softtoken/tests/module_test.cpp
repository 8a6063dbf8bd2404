// The module through its function list: the standard return values the token
// layer relies on, the layer's templates and searches, and the fault knobs.
#include "p11.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using namespace p11test;

namespace {

// The path is built from the SOFTTOKEN_DIR macro. Every test here except
// EachPersonalityMayHaveAHomeOfItsOwn loads only this library.
std::string rtModule() { return std::string(SOFTTOKEN_DIR) + "/librtpkcs11ecp.so"; }

// The fixture exists only for its TempDir. Constructing it points SOFTTOKEN_HOME at a fresh folder
// and clears every knob, so a test that sets knobs need not undo them for the next one.
class ModuleTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(ModuleTest, InitializeAndFinalizeAnswerTheStandardValues) {
  Module m(rtModule());
  ASSERT_TRUE(m.ok());
  // Before any C_Initialize, both C_Finalize and C_GetSlotList must answer
  // CKR_CRYPTOKI_NOT_INITIALIZED.
  EXPECT_EQ(m->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_ULONG count = 0;
  EXPECT_EQ(m->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(m->C_Initialize(nullptr), CKR_OK);
  // Initialising twice is refused, and so is a second finalise, so the module tracks a single
  // initialised state.
  EXPECT_EQ(m->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(m->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // The last field of CK_C_INITIALIZE_ARGS is pReserved. Pointing it at count makes it non-null,
  // which the standard says must give CKR_ARGUMENTS_BAD.
  CK_C_INITIALIZE_ARGS reserved = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, &count};
  EXPECT_EQ(m->C_Initialize(&reserved), CKR_ARGUMENTS_BAD);
  // The module is left initialised on purpose; the Module destructor finalises it.
  EXPECT_EQ(initialize(m), CKR_OK);
}

TEST_F(ModuleTest, SlotsFollowTheConfigurationAndTokensPersistAcrossLoads) {
  // Two slots are configured through the environment before the library is loaded and initialised.
  setenv("SOFTTOKEN_SLOTS", "2", 1);
  {
    Module m(rtModule());
    ASSERT_EQ(initialize(m), CKR_OK);
    CK_SLOT_ID ids[4];
    // With room for one entry and two slots present, the call answers CKR_BUFFER_TOO_SMALL but
    // still writes the needed count, 2, back.
    CK_ULONG count = 1;
    EXPECT_EQ(m->C_GetSlotList(CK_TRUE, ids, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    // Only slot 0 is set up. Slot 1 stays uninitialised, as the token info below confirms.
    CK_SESSION_HANDLE s = setUpToken(m, "first");
    // The templates in generate set CKA_TOKEN, so this 512-bit pair with ID "kept" is stored in
    // the token files and must outlive this Module.
    generate(m, s, true, "kept");
    CK_TOKEN_INFO info;
    ASSERT_EQ(m->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_FALSE(info.flags & CKF_TOKEN_INITIALIZED);
  }
  Module again(rtModule());  // the same library: state comes from the files
  // The inner Module's destructor called C_Finalize, so the reloaded library starts uninitialised
  // and can only learn the token from its files.
  ASSERT_EQ(again->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(initialize(again), CKR_OK);
  CK_TOKEN_INFO info;
  ASSERT_EQ(again->C_GetTokenInfo(0, &info), CKR_OK);
  // The label comes back in its fixed 32-byte field, blank-padded: "first" is 5 bytes followed by
  // 27 spaces.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "first" + std::string(27, ' '));
  EXPECT_EQ(info.flags & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED),
            CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(again->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  // The user PIN that setUpToken set before the reload still logs in, so PINs persist with the
  // token.
  ASSERT_EQ(login(again, s, CKU_USER, kPin), CKR_OK);
  std::string id = "kept";
  CK_ATTRIBUTE t = {CKA_ID, id.data(), id.size()};
  ASSERT_EQ(again->C_FindObjectsInit(s, &t, 1), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  ASSERT_EQ(again->C_FindObjects(s, found, 4, &n), CKR_OK);
  // With the user logged in, both halves of the pair carry CKA_ID "kept", so the search by ID
  // finds two objects.
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(again->C_FindObjectsFinal(s), CKR_OK);
}

TEST_F(ModuleTest, EachPersonalityMayHaveAHomeOfItsOwn) {
  // Only the rt personality is moved to its own folder. The jc library keeps SOFTTOKEN_HOME, which
  // TempDir pointed at "home".
  setenv("SOFTTOKEN_RT_HOME", tmp.path("rt").c_str(), 1);
  Module rt(rtModule());
  Module jc(std::string(SOFTTOKEN_DIR) + "/libjcPKCS11-2.so");
  ASSERT_EQ(initialize(rt), CKR_OK);
  ASSERT_EQ(initialize(jc), CKR_OK);
  setUpToken(rt, "rt token");
  CK_TOKEN_INFO info;
  // The rt token was just initialised, yet the jc token in slot 0 is not, so the two libraries
  // share no token state.
  ASSERT_EQ(jc->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_FALSE(info.flags & CKF_TOKEN_INITIALIZED);
  ASSERT_EQ(rt->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
  struct stat st;
  // Each personality writes its slot files under its own home. jc's token file exists under home
  // even though that token was never initialised.
  EXPECT_EQ(stat(tmp.path("rt/slot0/token").c_str(), &st), 0);
  EXPECT_EQ(stat(tmp.path("home/slot0/token").c_str(), &st), 0);
}

TEST_F(ModuleTest, LoginRulesAndLock) {
  Module m(rtModule());
  ASSERT_EQ(initialize(m), CKR_OK);
  CK_SESSION_HANDLE s = setUpToken(m);
  // setUpToken leaves the user logged in. A second user login and any SO login are therefore
  // refused, each with its own standard code.
  EXPECT_EQ(login(m, s, CKU_USER, kPin), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login(m, s, CKU_SO, kSoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  ASSERT_EQ(m->C_Logout(s), CKR_OK);
  EXPECT_EQ(m->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
  // Nine wrong PINs each answer CKR_PIN_INCORRECT and set CKF_USER_PIN_FINAL_TRY. The tenth locks
  // the PIN, so the expected limit is ten tries.
  for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(login(m, s, CKU_USER, "0000"), CKR_PIN_INCORRECT) << i;
  CK_TOKEN_INFO info;
  ASSERT_EQ(m->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_TRUE(info.flags & CKF_USER_PIN_FINAL_TRY);
  EXPECT_EQ(login(m, s, CKU_USER, "0000"), CKR_PIN_INCORRECT);
  // Once locked, even the correct PIN is refused, and the lock shows in the token flags.
  EXPECT_EQ(login(m, s, CKU_USER, kPin), CKR_PIN_LOCKED);
  ASSERT_EQ(m->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_TRUE(info.flags & CKF_USER_PIN_LOCKED);
  // C_InitToken is refused with CKR_SESSION_EXISTS while session s is open. The label passed is 32
  // spaces.
  EXPECT_EQ(m->C_InitToken(0, (CK_UTF8CHAR_PTR)kSoPin, 8, (CK_UTF8CHAR_PTR) "                                "),
            CKR_SESSION_EXISTS);
  // A locked PIN answers CKR_PIN_LOCKED whatever PIN is given, even a two-character one.
  EXPECT_EQ(login(m, s, CKU_USER, "12"), CKR_PIN_LOCKED);
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(m->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  // With a read-only session open on the token, an SO login is refused with
  // CKR_SESSION_READ_ONLY_EXISTS.
  EXPECT_EQ(login(m, s, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
  // Leaving out CKF_SERIAL_SESSION is refused as the standard requires.
  EXPECT_EQ(m->C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &ro), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
}

TEST_F(ModuleTest, KeysAreSensitiveAndTheLayersSearchesFindThem) {
  Module m(rtModule());
  ASSERT_EQ(initialize(m), CKR_OK);
  CK_SESSION_HANDLE s = setUpToken(m);
  KeyPair kp = generate(m, s, false, "pair");
  CK_RV rv = CKR_OK;
  // The private value cannot be read. attribute reports CKR_ATTRIBUTE_SENSITIVE through rv and
  // returns empty bytes.
  attribute(m, s, kp.priv, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
  // The public value of a 256-bit pair is 64 bytes.
  EXPECT_EQ(attribute(m, s, kp.pub, CKA_VALUE).size(), 64u);
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE kt = {CKA_KEY_TYPE, &type, sizeof type};
  ASSERT_EQ(m->C_GetAttributeValue(s, kp.priv, &kt, 1), CKR_OK);
  // The 256-bit pair answers CKK_GOSTR3410, not the 512-bit key type.
  EXPECT_EQ(type, CKK_GOSTR3410);
  // the certificate request's private-key search names CKA_SENSITIVE
  static CK_BBOOL yes = CK_TRUE;
  static CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
  // The label follows generate's pattern: the ID "pair" plus ":private key".
  std::string label = "pair:private key", id = "pair";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &priv, sizeof priv}, {CKA_LABEL, label.data(), label.size()},
                      {CKA_ID, id.data(), id.size()},  {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &yes, 1},          {CKA_SENSITIVE, &yes, 1}};
  // The private key must match all six attributes at once, including CKA_SENSITIVE, which generate
  // never set in its template.
  ASSERT_EQ(m->C_FindObjectsInit(s, t, 6), CKR_OK);
  CK_OBJECT_HANDLE h[2];
  CK_ULONG n = 0;
  ASSERT_EQ(m->C_FindObjects(s, h, 2, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(h[0], kp.priv);
  // A second C_FindObjectsInit before C_FindObjectsFinal must answer CKR_OPERATION_ACTIVE.
  EXPECT_EQ(m->C_FindObjectsInit(s, t, 6), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(m->C_FindObjectsFinal(s), CKR_OK);
  // a public session sees the public key only
  ASSERT_EQ(m->C_Logout(s), CKR_OK);
  // After logout the private key is hidden entirely: its handle counts as invalid, not merely
  // forbidden.
  EXPECT_EQ(m->C_DestroyObject(s, kp.priv), CKR_OBJECT_HANDLE_INVALID);
  // &t[2] is the CKA_ID entry alone. Matching by ID, the only visible object is the public key.
  ASSERT_EQ(m->C_FindObjectsInit(s, &t[2], 1), CKR_OK);
  ASSERT_EQ(m->C_FindObjects(s, h, 2, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(h[0], kp.pub);
  ASSERT_EQ(m->C_FindObjectsFinal(s), CKR_OK);
  // handles stay what they were across a new login and a new session
  ASSERT_EQ(m->C_CloseSession(s), CKR_OK);
  // A read-only session is enough here, because the search only reads.
  ASSERT_EQ(m->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(login(m, s, CKU_USER, kPin), CKR_OK);
  ASSERT_EQ(m->C_FindObjectsInit(s, t, 6), CKR_OK);
  ASSERT_EQ(m->C_FindObjects(s, h, 2, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  // After logout, session close and a fresh login, the private key comes back with the same
  // handle.
  EXPECT_EQ(h[0], kp.priv);
}

TEST_F(ModuleTest, ObjectsAreCreatedChangedAndDestroyedWithTheirRules) {
  Module m(rtModule());
  ASSERT_EQ(initialize(m), CKR_OK);
  CK_SESSION_HANDLE s = setUpToken(m);
  static CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE;
  static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  std::string label = "kept data", value = "bytes";
  // A token data object with a label and a value, and a session data object with only a class and
  // CKA_TOKEN false.
  CK_ATTRIBUTE tokenData[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1},
                              {CKA_LABEL, label.data(), label.size()}, {CKA_VALUE, value.data(), value.size()}};
  CK_ATTRIBUTE sessionData[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE kept = 0, temp = 0;
  ASSERT_EQ(m->C_CreateObject(s, tokenData, 4, &kept), CKR_OK);
  ASSERT_EQ(m->C_CreateObject(s, sessionData, 2, &temp), CKR_OK);
  std::string renamed = "renamed";
  CK_ATTRIBUTE newLabel = {CKA_LABEL, renamed.data(), renamed.size()};
  // A token object's label may be changed, but its class may not.
  EXPECT_EQ(m->C_SetAttributeValue(s, kept, &newLabel, 1), CKR_OK);
  CK_ATTRIBUTE newClass = {CKA_CLASS, &cert, sizeof cert};
  EXPECT_EQ(m->C_SetAttributeValue(s, kept, &newClass, 1), CKR_ATTRIBUTE_READ_ONLY);
  KeyPair kp = generate(m, s, false, "pair");
  CK_ATTRIBUTE unsensitive = {CKA_SENSITIVE, &no, 1}, extractable = {CKA_EXTRACTABLE, &yes, 1};
  // Neither CKA_SENSITIVE can be cleared nor CKA_EXTRACTABLE set on the generated private key.
  // Both answer CKR_ATTRIBUTE_READ_ONLY.
  EXPECT_EQ(m->C_SetAttributeValue(s, kp.priv, &unsensitive, 1), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(m->C_SetAttributeValue(s, kp.priv, &extractable, 1), CKR_ATTRIBUTE_READ_ONLY);
  Bytes junk{0x30, 0x03, 0x02, 0x01, 0x01};
  CK_ATTRIBUTE badCert[] = {{CKA_CLASS, &cert, sizeof cert}, {CKA_VALUE, junk.data(), junk.size()}};
  CK_OBJECT_HANDLE h = 0;
  // The module parses a certificate's value on creation and refuses these bytes with
  // CKR_ATTRIBUTE_VALUE_INVALID.
  EXPECT_EQ(m->C_CreateObject(s, badCert, 2, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  // a session object ends with its session, a token object stays with its change
  ASSERT_EQ(m->C_CloseSession(s), CKR_OK);
  // Finalising and initialising again drops every session object. Only what was written to the
  // token files comes back.
  ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(initialize(m), CKR_OK);
  ASSERT_EQ(m->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_ATTRIBUTE byClass = {CKA_CLASS, &data, sizeof data};
  ASSERT_EQ(m->C_FindObjectsInit(s, &byClass, 1), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  ASSERT_EQ(m->C_FindObjects(s, found, 4, &n), CKR_OK);
  ASSERT_EQ(m->C_FindObjectsFinal(s), CKR_OK);
  // Exactly one data object survives: the token object. The session object temp is gone.
  ASSERT_EQ(n, 1u);
  Bytes got = attribute(m, s, found[0], CKA_LABEL);
  // The renamed label was persisted, not just held in memory.
  EXPECT_EQ(std::string(got.begin(), got.end()), renamed);
  // a read-only session may not destroy it; a read-write one may, for good
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(m->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  // The same token object cannot be destroyed through a read-only session, but can through the
  // read-write one.
  EXPECT_EQ(m->C_DestroyObject(ro, found[0]), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(m->C_DestroyObject(s, found[0]), CKR_OK);
  ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(initialize(m), CKR_OK);
  ASSERT_EQ(m->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(m->C_FindObjectsInit(s, &byClass, 1), CKR_OK);
  ASSERT_EQ(m->C_FindObjects(s, found, 4, &n), CKR_OK);
  // After another reload the destroyed object is also gone from the files.
  EXPECT_EQ(n, 0u);
}

TEST_F(ModuleTest, DigestSignVerifyThroughTheFunctionList) {
  Module m(rtModule());
  ASSERT_EQ(initialize(m), CKR_OK);
  CK_SESSION_HANDLE s = setUpToken(m);
  // Each case pairs a digest mechanism and its raw and with-hash signing mechanisms with the
  // digest size in bytes: 32 or 64.
  const struct {
    bool is512;
    CK_MECHANISM_TYPE digest, raw, withHash;
    CK_ULONG size;
  } cases[] = {
      {false, CKM_GOSTR3411_12_256, CKM_GOSTR3410, CKM_GOSTR3410_WITH_GOSTR3411_12_256, 32},
      {true, CKM_GOSTR3411_12_512, CKM_GOSTR3410_512, CKM_GOSTR3410_WITH_GOSTR3411_12_512, 64},
  };
  std::string data = "message";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    KeyPair kp = generate(m, s, c.is512, c.is512 ? "p512" : "p256");
    CK_MECHANISM dm = {c.digest, nullptr, 0};
    ASSERT_EQ(m->C_DigestInit(s, &dm), CKR_OK);
    CK_ULONG len = 0;
    // A null output buffer asks only for the length, which must equal the case's size.
    ASSERT_EQ(m->C_Digest(s, (CK_BYTE_PTR)data.data(), data.size(), nullptr, &len), CKR_OK);
    ASSERT_EQ(len, c.size);
    Bytes dgst(len);
    ASSERT_EQ(m->C_Digest(s, (CK_BYTE_PTR)data.data(), data.size(), dgst.data(), &len), CKR_OK);
    // A completed C_Digest ends the operation, so a third call without C_DigestInit is refused.
    EXPECT_EQ(m->C_Digest(s, (CK_BYTE_PTR)data.data(), data.size(), dgst.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);
    for (CK_MECHANISM_TYPE mech : {c.raw, c.withHash}) {
      CK_MECHANISM sm = {mech, nullptr, 0};
      // The raw mechanism signs the digest computed above; the with-hash mechanism signs the
      // message itself.
      const Bytes& input = mech == c.raw ? dgst : Bytes(data.begin(), data.end());
      ASSERT_EQ(m->C_SignInit(s, &sm, kp.priv), CKR_OK);
      CK_ULONG sigLen = 0;
      ASSERT_EQ(m->C_Sign(s, (CK_BYTE_PTR)input.data(), input.size(), nullptr, &sigLen), CKR_OK);
      Bytes sig(sigLen);
      ASSERT_EQ(m->C_Sign(s, (CK_BYTE_PTR)input.data(), input.size(), sig.data(), &sigLen), CKR_OK);
      // A signature is twice the digest size: 64 bytes for the 256 case, 128 for the 512 case.
      EXPECT_EQ(sigLen, 2 * c.size);
      // raw and with-hash signatures verify alike
      CK_MECHANISM vm = {c.raw, nullptr, 0};
      ASSERT_EQ(m->C_VerifyInit(s, &vm, kp.pub), CKR_OK);
      EXPECT_EQ(m->C_Verify(s, dgst.data(), dgst.size(), sig.data(), sig.size()), CKR_OK);
      // Flipping one bit of the signature must make it invalid. Each C_Verify ends the operation,
      // so C_VerifyInit is repeated before every check.
      sig[3] ^= 1;
      ASSERT_EQ(m->C_VerifyInit(s, &vm, kp.pub), CKR_OK);
      EXPECT_EQ(m->C_Verify(s, dgst.data(), dgst.size(), sig.data(), sig.size()), CKR_SIGNATURE_INVALID);
      ASSERT_EQ(m->C_VerifyInit(s, &vm, kp.pub), CKR_OK);
      // A signature one byte short must answer CKR_SIGNATURE_LEN_RANGE rather than
      // CKR_SIGNATURE_INVALID.
      EXPECT_EQ(m->C_Verify(s, dgst.data(), dgst.size(), sig.data(), sig.size() - 1), CKR_SIGNATURE_LEN_RANGE);
    }
    CK_MECHANISM other = {c.is512 ? CKM_GOSTR3410 : CKM_GOSTR3410_512, nullptr, 0};
    // The raw mechanism of the other size is refused for this key as CKR_KEY_TYPE_INCONSISTENT. An
    // RSA mechanism is not supported at all.
    EXPECT_EQ(m->C_SignInit(s, &other, kp.priv), CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(m->C_SignInit(s, &rsa, kp.priv), CKR_MECHANISM_INVALID);
  }
}

TEST_F(ModuleTest, GenerationRefusesWrongMechanismsAndParameters) {
  Module m(rtModule());
  ASSERT_EQ(initialize(m), CKR_OK);
  CK_SESSION_HANDLE s = setUpToken(m);
  CK_MECHANISM rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE a, b;
  // RSA pair generation is not supported, whatever the templates.
  EXPECT_EQ(m->C_GenerateKeyPair(s, &rsa, nullptr, 0, nullptr, 0, &a, &b), CKR_MECHANISM_INVALID);
  // These are the same bytes generate passes for 512-bit pairs. Given to the 256-bit generation
  // mechanism, they are refused as CKR_DOMAIN_PARAMS_INVALID.
  static const uint8_t params512[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
  CK_ATTRIBUTE wrongSize = {CKA_GOSTR3410_PARAMS, const_cast<uint8_t*>(params512), sizeof params512};
  CK_MECHANISM gen = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(m->C_GenerateKeyPair(s, &gen, &wrongSize, 1, nullptr, 0, &a, &b), CKR_DOMAIN_PARAMS_INVALID);
  // token objects need a read-write session, private ones a user
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(m->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  CK_RV rv = CKR_OK;
  // generate's templates set CKA_TOKEN, so a read-only session fails even though the user's login
  // also covers it.
  generate(m, ro, false, "x", &rv);
  EXPECT_EQ(rv, CKR_SESSION_READ_ONLY);
  ASSERT_EQ(m->C_Logout(s), CKR_OK);
  // After logout, the private half of the pair needs a user login, so generation fails with
  // CKR_USER_NOT_LOGGED_IN.
  generate(m, s, false, "x", &rv);
  EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
}

// Each knob and the call where its error shows.
TEST_F(ModuleTest, FaultKnobs) {
  {
    // With this knob set before loading, the listed names are not found by symbol lookup, while
    // other exports still are.
    setenv("SOFTTOKEN_DROP_SYMBOLS", "C_DigestInit,C_EX_CreateCSR", 1);
    Module m(rtModule());
    EXPECT_EQ(m.symbol("C_DigestInit"), nullptr);
    EXPECT_EQ(m.symbol("C_EX_CreateCSR"), nullptr);
    EXPECT_NE(m.symbol("C_Digest"), nullptr);
    EXPECT_NE(m.symbol("C_EX_FreeBuffer"), nullptr);
    unsetenv("SOFTTOKEN_DROP_SYMBOLS");
  }
  {
    setenv("SOFTTOKEN_FAIL_GET_FUNCTION_LIST", "1", 1);
    Module m(rtModule());
    EXPECT_FALSE(m.ok());
    CK_FUNCTION_LIST* list = nullptr;
    // C_GetFunctionList itself answers CKR_GENERAL_ERROR and leaves the list null, which is why
    // ok() is false.
    EXPECT_EQ(m.fn<CK_C_GetFunctionList>("C_GetFunctionList")(&list), CKR_GENERAL_ERROR);
    EXPECT_EQ(list, nullptr);
    unsetenv("SOFTTOKEN_FAIL_GET_FUNCTION_LIST");
  }
  // The remaining knobs act on an already loaded and initialised module. They are read at call
  // time, as setting and unsetting them between calls shows.
  Module m(rtModule());
  ASSERT_EQ(initialize(m), CKR_OK);
  CK_SESSION_HANDLE s = setUpToken(m);
  // Logging out first lets the login knob be tested on a fresh login.
  ASSERT_EQ(m->C_Logout(s), CKR_OK);
  {
    setenv("SOFTTOKEN_NO_TOKEN", "1", 1);
    // count starts at 9, so an answer of zero proves the module wrote it.
    CK_ULONG count = 9;
    EXPECT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    // Without the token-present filter, the slot itself is still listed.
    EXPECT_EQ(m->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_TOKEN_INFO info;
    EXPECT_EQ(m->C_GetTokenInfo(0, &info), CKR_TOKEN_NOT_PRESENT);
    CK_SLOT_INFO slot;
    ASSERT_EQ(m->C_GetSlotInfo(0, &slot), CKR_OK);
    EXPECT_FALSE(slot.flags & CKF_TOKEN_PRESENT);
    unsetenv("SOFTTOKEN_NO_TOKEN");
  }
  {
    setenv("SOFTTOKEN_NO_MECHANISMS", "1", 1);
    CK_ULONG count = 9;
    EXPECT_EQ(m->C_GetMechanismList(0, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    unsetenv("SOFTTOKEN_NO_MECHANISMS");
    EXPECT_EQ(m->C_GetMechanismList(0, nullptr, &count), CKR_OK);
    // Without the knob, the mechanism list has eight entries.
    EXPECT_EQ(count, 8u);
  }
  {
    // The knob's value chooses the failing login's answer: this value gives CKR_PIN_LOCKED, and
    // "1" gives CKR_DEVICE_ERROR. Once it is unset, the real PIN logs in.
    setenv("SOFTTOKEN_FAIL_LOGIN", "0xA4", 1);
    EXPECT_EQ(login(m, s, CKU_USER, kPin), CKR_PIN_LOCKED);
    setenv("SOFTTOKEN_FAIL_LOGIN", "1", 1);
    EXPECT_EQ(login(m, s, CKU_USER, kPin), CKR_DEVICE_ERROR);
    unsetenv("SOFTTOKEN_FAIL_LOGIN");
    EXPECT_EQ(login(m, s, CKU_USER, kPin), CKR_OK);
  }
  {
    // While the knob names a file, each call's function name is written to it, one per line,
    // whatever the call returns. The C_Login made after unsetting it must not appear.
    setenv("SOFTTOKEN_CALL_LOG", tmp.path("calls").c_str(), 1);
    CK_MECHANISM dm = {CKM_GOSTR3411_12_256, nullptr, 0};
    m->C_DigestInit(s, &dm);
    CK_ULONG len = 0;
    m->C_Digest(s, nullptr, 0, nullptr, &len);
    m->C_Logout(s);
    unsetenv("SOFTTOKEN_CALL_LOG");
    m->C_Login(s, CKU_USER, nullptr, 0);
    std::ifstream f(tmp.path("calls"));
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "C_DigestInit\nC_Digest\nC_Logout\n");
  }
}

}  // namespace
