// The interface list: its entries, the address an entry names, the default gateways, and every
// address of a test namespace listed.
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSplitter>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QTranslator>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "capture_file.h"
#include "compile_message.h"
#include "event_wait.h"
#include "interface_list.h"
#include "live_capture.h"
#include "main_window.h"
#include "netns.h"
#include "netns_test.h"
#include "process_probe.h"
#include "report_check.h"
#include "report_view.h"
#include "scripted_sniffer.h"
#include "system_error.h"
#include "window_fixtures.h"

namespace kelvaro {
namespace {

using test::Child;
using test::CompileMessage;
using test::Fixed;
using test::kRefused;
using test::kTwoInterfaces;
using test::MarkedDatagram;
using test::WaitFor;
class NamespaceTest : public test::TNamespaceTest {};

TEST(InterfaceList, EntryFormatAndAddressRule) {
    EXPECT_EQ(AddressOfEntry("192.168.1.5 - [Fast Ethernet Adapter] Getaway: 192.168.1.1"),
              "192.168.1.5");
    EXPECT_EQ(AddressOfEntry("10.0.0.1"), "10.0.0.1");
    const std::string routes =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t0200A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
    const auto gateways = ParseDefaultGateways(routes);
    ASSERT_EQ(gateways.size(), 1u);
    EXPECT_EQ(gateways[0].first, "eth0");
    EXPECT_EQ(gateways[0].second, "192.168.0.1");
}

// The texts the view holds, entry by entry after its own first line: each datagram as its
// report (the view's lines of it are checked against the same builder elsewhere) and each text
// line as it is. Read straight from the store, one at a time: a flood leaves hundreds of
// thousands of reports.

TEST_F(NamespaceTest, InterfaceListShowsEveryAddressAndTheGateway) {
    const std::string veth = FNetns->VethA();
    ASSERT_TRUE(FNetns->RunIn(false, "ip addr add 198.18.0.3/24 dev " + veth));
    ASSERT_TRUE(FNetns->RunIn(false, "ip route add default via 198.18.0.2 dev " + veth));
    EXPECT_EQ(InterfaceEntries(QueryInterfaceAddresses()),
              (std::vector<std::string>{
                  "198.18.0.1 - [" + veth + "] Getaway: 198.18.0.2",
                  "198.18.0.3 - [" + veth + "] Getaway: 198.18.0.2",
                  "127.0.0.1 - [lo] Getaway: 0.0.0.0",
              }));
}

// An IPv6 exchange over the pair, captured on A's IPv6 address and shown in the window: ping's
// echo and its reply, and a UDP datagram with its ports.

}  // namespace
}  // namespace kelvaro

int main(int argc, char** argv) {
    // Window tests never need a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
