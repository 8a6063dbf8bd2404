// A process that exits with provider handles still open exits normally: one
// run of the probe program per kind of handle.
#include "util.h"

namespace softcsp_test {
namespace {

class ExitTest : public SoftcspTest {};

TEST_F(ExitTest, ExitWithEveryKindOfHandleOpen) {
  makeCert("probe", "gost2012_256", "/CN=Exit Probe");
  RUN_OK(toolPath(), "container", "--name", "exit-probe", "--key", path("probe.key"), "--cert",
         path("probe.pem"), "--type", "80", "--spec", "exchange");
  RUN_OK(toolPath(), "add-cert", "--store", "MY", "--cert", path("probe.pem"), "--container",
         "exit-probe", "--type", "80", "--spec", "exchange");
  writeBytes(path("probe.der"), certDer(path("probe.pem")));
  for (const char* kind : {"context", "hash", "key", "store", "encode-message", "decode-message", "chain"}) {
    int rc = -1;
    std::string out = run({SOFTCSP_EXIT_PROBE, kind, path("probe.der")}, &rc);
    // -1: killed by a signal.
    EXPECT_EQ(rc, 0) << kind << ": " << out;
  }
}

}  // namespace
}  // namespace softcsp_test
