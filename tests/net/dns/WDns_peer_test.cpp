/*
 * Runs the WDns lookups against a live dnsmasq process, so that queries and parsing meet a real
 * server's replies. The zone is passed as options, the server must report ready, and its port then
 * goes into the server list shared by the lookups.
 */
#include <gtest/gtest.h>

#include "net/dns/WDns.h"
#include "tests/peers/Dnsmasq.h"
#include "tests/support/VelTest.h"

namespace {

// dnsmasq on 127.0.0.1 serving a small zone from its command line.
TEST(WDnsDnsmasq, RecordVeri) {
  VEL_RICHIEDI_PEER(velpeer::Dnsmasq::Programma().has_value(), "dnsmasq");
  velpeer::Dnsmasq server(
      {"--mx-host=example.test,mx1.example.test,20", "--mx-host=example.test,mx2.example.test,10",
       "--mx-host=example.test,mx3.example.test,10", "--srv-host=_imaps._tcp.example.test,imap.example.test,993,0,5",
       "--srv-host=_imaps._tcp.example.test,imap2.example.test,993,0,10", "--srv-host=_pop3._tcp.example.test,.",
       "--txt-record=example.test,v=spf1,include:x", "--cname=www.example.test,host.example.test",
       "--host-record=host.example.test,127.0.0.1"});
  ASSERT_TRUE(server.Pronto()) << server.Registro();
  int porta = server.Porta();
  std::vector<WDnsServer> srv{{"127.0.0.1", static_cast<uint16_t>(porta)}};

  auto mx = WDns::MxAsync("example.test", srv);
  ASSERT_EQ(mx.size(), 3u);
  // Two hosts share priority 10 and their relative order is left open; only the 20 has a fixed
  // place, last.
  EXPECT_EQ(mx[0].Priorita, 10);
  EXPECT_EQ(mx[1].Priorita, 10);
  EXPECT_EQ(mx[2], (WDnsMx{20, "mx1.example.test"}));

  // At equal priority 0, weight 10 comes before weight 5.
  EXPECT_EQ(WDns::SrvAsync("_imaps._tcp.example.test", srv),
            (std::vector<WDnsSrv>{{0, 10, 993, "imap2.example.test"}, {0, 5, 993, "imap.example.test"}}));
  // A "." target means "no service here": dropped.
  EXPECT_TRUE(WDns::SrvAsync("_pop3._tcp.example.test", srv).empty());
  // The comma splits the option into two strings, which come back joined without a separator.
  EXPECT_EQ(WDns::TxtAsync("example.test", srv), (std::vector<std::string>{"v=spf1include:x"}));
  EXPECT_EQ(WDns::CnameAsync("www.example.test", srv), "host.example.test");
  // Unknown name in a zone dnsmasq does not forward: no answers.
  EXPECT_TRUE(WDns::MxAsync("nobody.invalid", srv).empty());
}

}  // namespace
