// TLS over any Conn (OpenSSL with memory BIOs, so the transport below can be a pipe, a yamux
// stream or a socket alike).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/net/watch.h"

namespace base::net {

// A certificate that does not verify: "tls: failed to verify certificate: x509: certificate
// signed by unknown authority" Is ErrCertificateVerification.
inline constexpr Kind ErrCertificateVerification{"tls: failed to verify certificate"};

enum class TLSVersion : uint16_t { k12 = 0x0303, k13 = 0x0304 };

struct TLSConfig {
  // Client: the name the server's certificate must be valid for (a DNS name or an IP literal),
  // also sent as SNI when it is a name. Required unless InsecureSkipVerify.
  std::string ServerName;
  // Client: accept any certificate (for development endpoints only).
  bool InsecureSkipVerify = false;
  // Client: trusted roots as a PEM bundle in memory or a file; the system's roots when both are
  // empty.
  std::string RootCAPEM;
  std::string RootCAFile;
  // Own certificate chain (leaf first) and private key: required for a server, optional client
  // certificates for a client. PEM in memory or files.
  std::string CertPEM, KeyPEM;
  std::string CertFile, KeyFile;
  // Server: client certificates are required and must chain to these roots (PEM) when set.
  std::string ClientCAPEM;
  // ALPN protocols in preference order. A server with protocols refuses clients that offer
  // only others.
  std::vector<std::string> NextProtos;
  TLSVersion MinVersion = TLSVersion::k12;

  // KeyPEM is wiped whenever a config goes away, copies included.
  ~TLSConfig();
};

// What the processor offers the TLS 1.3 bulk ciphers, as far as choosing between them goes.
struct CipherHardware {
  bool aesgcm = false;  // AES and carry-less multiply instructions: AES-GCM in hardware
  bool avx512 = false;  // 512-bit vectors, on which ChaCha20-Poly1305 has its fastest code
};
CipherHardware DetectCipherHardware();
// The TLS 1.3 suites in the order a client offers them on such hardware (servers follow the
// client's order), as OpenSSL's list: the bulk cipher the processor runs faster first, as a
// tunnel's throughput is bound by the one core that seals or opens its records.
const char* TLS13Suites(CipherHardware hw);

// The OpenSSL context built from a TLSConfig, shareable by many connections.
class TLSContext {
 public:
  static Result<std::shared_ptr<TLSContext>> NewClient(const TLSConfig& config);
  static Result<std::shared_ptr<TLSContext>> NewServer(const TLSConfig& config);
  ~TLSContext();
  const TLSConfig& Config() const { return config_; }

  // The OpenSSL side, opaque outside tls.cpp.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  TLSContext(TLSConfig config, std::unique_ptr<Impl> impl, bool server);
  TLSConfig config_;
  std::unique_ptr<Impl> impl_;
};

class TLSConn : public Conn, public NoWaitWriter, public GatherWriter, public ReadAwaiter {
 public:
  ~TLSConn() override;
  // Runs the handshake once (Read and Write run it on first use); when ctx ends first the
  // underlying connection is closed and ctx.Err() returned.
  Error Handshake(const Context& ctx);
  // At the end of the stream: ErrEOF at a record boundary, ErrUnexpectedEOF when the
  // connection below ended inside a record. ErrEOF comes with or without the peer's
  // close_notify (peers that just close are common); CloseNotifyReceived tells them apart.
  // Records the peer must not send end reading with an error; the matching fatal alert then
  // replaces close_notify, and writes fail.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // The peer's close_notify has been read: its stream ended where the peer meant it to.
  bool CloseNotifyReceived() const;
  using Conn::Write;
  // Sends first whatever WriteNoWait kept back, then data; an empty Write sends only that.
  // A write that fails (this, WriteNoWait or WriteGathered) may have sent part of its records:
  // every later write returns its error, and Close and CloseWrite send no record.
  Error Write(std::span<const uint8_t> data) override;
  // Enciphers all of data at once and writes what the connection below takes without waiting;
  // the rest is kept, in order, for the next Write (or Close), which someone must then call.
  // True when bytes were kept. ErrWouldBlock, taking nothing, when that cannot be done without
  // waiting: another write runs, bytes are still kept, the handshake is not done, or the
  // connection below has no non-blocking writes.
  Result<bool> WriteNoWait(std::span<const uint8_t> data) override;
  // Sends the parts as Write would their concatenation, each part from a record boundary on,
  // the records of several parts together in one write to the connection below.
  Error WriteGathered(std::span<const std::span<const uint8_t>> parts) override;
  // Once our records read a TLS 1.3 connection over a socket (or another stream with
  // non-blocking reads): waits for the ciphertext's next bytes on the relay pool when no
  // deciphered data, ciphertext or reading error is kept here. False otherwise (OpenSSL keeps
  // its own buffers before that).
  bool AwaitReadable(std::function<void()> ready) override;
  // The same connections: polls the socket below.
  bool WaitReadable(Duration d) override;
  // Sends close_notify, or the fatal alert a refused record owes (unless a Write is in
  // progress, which Close then interrupts), and closes the connection below.
  Error Close() override;
  // Sends close_notify: the peer reads ErrEOF while this side can still read. After a refused
  // record, sends its fatal alert instead and returns the refusal.
  Error CloseWrite() override;
  const Addr& LocalAddr() const override;
  const Addr& RemoteAddr() const override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  // The connection below's: records are written to it as they are sealed.
  Error SetUnsentLimit(size_t bytes) override { return conn_->SetUnsentLimit(bytes); }

  // After the handshake: the ALPN protocol agreed ("" for none), the server name the client
  // asked for (server side), the protocol version and the cipher suite.
  std::string NegotiatedProtocol() const;
  std::string ServerName() const;
  std::string Version() const;
  std::string CipherSuite() const;
  const std::shared_ptr<Conn>& NetConn() const { return conn_; }

  // Use TLSClient and TLSServer.
  struct Impl;
  TLSConn(std::shared_ptr<Conn> conn, std::shared_ptr<TLSContext> ctx, bool server,
          std::unique_ptr<Impl> impl);

 private:
  Error HandshakeLocked();
  Result<size_t> ReadRecords(std::span<uint8_t> buf);
  Error WriteRecordsLocked(std::span<const std::span<const uint8_t>> parts);
  Error WriteRecordsTogether(std::span<const std::span<const uint8_t>> parts);
  Error CheckWritable();
  Error Flush();
  Error Fail(Error err);
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<TLSContext> ctx_;
  bool server_;
  std::unique_ptr<Impl> impl_;
};

// Wraps conn as the client or server side; the handshake runs on first use or Handshake().
Result<std::shared_ptr<TLSConn>> TLSClient(std::shared_ptr<Conn> conn, const TLSConfig& config);
Result<std::shared_ptr<TLSConn>> TLSServer(std::shared_ptr<Conn> conn, const TLSConfig& config);
std::shared_ptr<TLSConn> TLSClient(std::shared_ptr<Conn> conn, std::shared_ptr<TLSContext> ctx);
std::shared_ptr<TLSConn> TLSServer(std::shared_ptr<Conn> conn, std::shared_ptr<TLSContext> ctx);

// Dials with dialer and completes the client handshake under ctx. An empty ServerName is taken
// from the address's host.
Result<std::shared_ptr<TLSConn>> DialTLS(const Context& ctx, Dialer& dialer,
                                         std::string_view network, std::string_view address,
                                         TLSConfig config);

// A listener whose connections are the server side of TLS (handshake on first use).
Result<std::shared_ptr<Listener>> NewTLSListener(std::shared_ptr<Listener> inner,
                                                 const TLSConfig& config);

}  // namespace base::net
