// The start task: where the relay key ends up, what is applied, and what "host.start" says about
// the relay.

#include <QtTest/QtTest>

#include "app/start_up.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"

namespace qs::test {

// Runs StartUp::run on a fresh AppServerHarness for each data row, so no preference or secret
// carries over from one row to the next. The first pair of slots seeds a relay key in the
// preferences, the secret store, both or neither, then checks the returned key, the values passed
// to the apply callback and what each store holds afterwards. The second pair varies only the
// relay server and reads the answer from the harness's "host.start" record. Qt Test calls each
// _data slot first, then its partner once per row.
class StartUpTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void relayKeyMovesAndIsApplied_data() {
    QTest::addColumn<QVariant>("plainKey");  // invalid: none in the preferences
    QTest::addColumn<QString>("storedKey");
    QTest::addColumn<QVariant>("plainAfter");
    QTest::addColumn<QString>("storedAfter");
    // Traced: "pk" starts in the preferences only; afterwards that entry is gone, and the secret
    // store, the callback and the return value all give "pk".
    QTest::newRow("only in the preferences") << QVariant("pk") << "" << QVariant() << "pk";
    QTest::newRow("in both: the stored one wins") << QVariant("pk") << "ik" << QVariant() << "ik";
    // An empty text is not a key to move: the entry must survive as it was, and the applied key is
    // empty.
    QTest::newRow("empty text in the preferences stays") << QVariant("") << "" << QVariant("") << "";
    QTest::newRow("only stored") << QVariant() << "ik" << QVariant() << "ik";
    QTest::newRow("nowhere") << QVariant() << "" << QVariant() << "";
  }
  void relayKeyMovesAndIsApplied() {
    QFETCH(QVariant, plainKey);
    QFETCH(QString, storedKey);
    QFETCH(QVariant, plainAfter);
    QFETCH(QString, storedAfter);
    AppServerHarness harness;
    if (plainKey.isValid()) {
      QVERIFY(harness.defaults->set("relayKey", PreferenceValue::text(plainKey.toString().toStdString())));
    }
    // An empty storedKey column means nothing is written, so the store starts without an entry.
    if (!storedKey.isEmpty()) QVERIFY(harness.secrets->set(SecretStore::relayKey, storedKey.toStdString()));
    QVERIFY(harness.defaults->set("relayServer", PreferenceValue::text("relay.example.net")));
    QVERIFY(harness.defaults->set("relayTLS", PreferenceValue::boolean(true)));

    std::vector<AppServerHarness::Applied> applied;
    const auto key = StartUp::run(harness.server(), *harness.defaults, *harness.secrets,
                                  [&](const std::string& server, const std::string& relayKey, bool tls) {
                                    applied.push_back({server, relayKey, tls});
                                  });
    QCOMPARE(QString::fromStdString(key), storedAfter);
    // Exactly one call: applying the settings twice would fail here even if the values were right.
    QCOMPARE(applied.size(), std::size_t(1));
    QCOMPARE(applied[0], (AppServerHarness::Applied{"relay.example.net", storedAfter.toStdString(), true}));
    QCOMPARE(QString::fromStdString(harness.secrets->get(SecretStore::relayKey)), storedAfter);
    const auto plain = harness.defaults->object("relayKey");
    if (plainAfter.isValid()) {
      QVERIFY(plain && plain->asText());
      QCOMPARE(QString::fromStdString(*plain->asText()), plainAfter.toString());
    } else {
      // The entry itself must be gone, not merely blank.
      QVERIFY(!plain);
    }
  }

  void hostStartSaysWhetherARelayWasConfigured_data() {
    QTest::addColumn<QVariant>("server");
    QTest::addColumn<bool>("relay");
    QTest::newRow("none") << QVariant() << false;
    QTest::newRow("empty") << QVariant("") << false;
    // Only a missing or zero-length server counts as none; the text is not trimmed.
    QTest::newRow("blanks count") << QVariant("   ") << true;
    QTest::newRow("a name") << QVariant("relay.example.net") << true;
  }
  void hostStartSaysWhetherARelayWasConfigured() {
    QFETCH(QVariant, server);
    QFETCH(bool, relay);
    AppServerHarness harness;
    if (server.isValid()) {
      QVERIFY(harness.defaults->set("relayServer", PreferenceValue::text(server.toString().toStdString())));
    }
    StartUp::run(harness.server(), *harness.defaults, *harness.secrets,
                 [](const std::string&, const std::string&, bool) {});
    std::optional<nlohmann::json> start;
    for (const auto& record : harness.records()) {
      if (record.value("event", "") == "host.start") start = record;
    }
    QVERIFY(start);
    // The fallback is the opposite of the expected value, so a record without a "relay" field
    // fails in every row.
    QCOMPARE(start->value("relay", !relay), relay);
  }
};

QS_APP_TEST(StartUpTest);

}  // namespace qs::test

#include "start_up_test.moc"
