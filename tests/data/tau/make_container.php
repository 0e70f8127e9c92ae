<?php
// Builds container.tau with tools that share no code with nuvar: PHP's HAVAL and OpenSSL's
// Blowfish (needs OpenSSL's legacy provider, e.g. OPENSSL_CONF pointing at a file that
// activates "default" and "legacy").
//   php make_container.php > container.tau
// Pass phrase: "nuvar test phrase 26 chars" (26 characters).

function crc8_1wire(array $bytes): int {
    $crc = 0;
    foreach ($bytes as $b) {
        for ($i = 0; $i < 8; $i++) {
            $mix = ($crc ^ $b) & 1;
            $crc >>= 1;
            if ($mix) $crc ^= 0x8C;
            $b >>= 1;
        }
    }
    return $crc;
}

function record(int $hw, int $fw, int $addr, int $data, bool $lower = false): string {
    $b = [$hw, $fw, 0x5A, $addr >> 8, $addr & 0xFF, $data >> 8, $data & 0xFF];
    $b[7] = crc8_1wire([$b[0], $b[6], $b[5], $b[4], $b[3], $b[2], $b[1]]);
    $hex = '';
    foreach ($b as $x) $hex .= sprintf($lower ? '%02x' : '%02X', $x);
    return $hex . "\r\n";
}

$plain = record(0xD1, 0x17, 0x0000, 0x0000)   // address 0: counted, not sent
       . record(0xD1, 0x17, 0x1234, 0xABCD)
       . record(0xD1, 0x17, 0x1236, 0x0102, true)
       . record(0xD2, 0x01, 0x0010, 0xFFFF)
       . record(0xD1, 0x17, 0x1238, 0x0304)
       . record(0xD1, 0x19, 0x2000, 0x1111)
       . record(0xD1, 0x19, 0x2002, 0x2222)
       . record(0xD1, 0x19, 0x2004, 0x3333);
// 8 records of 18 characters: 144 bytes, plus a partial block to exercise the tail rule.
$plain .= "\r\n\r\n\r";

$phrase = 'nuvar test phrase 26 chars';
$salt = "\x01\x23\x45\x67\x89\xAB\xCD\xEF";
$iv = "\xF0\xE1\xD2\xC3\xB4\xA5\x96\x87";
$key = hash('haval256,5', $salt . $phrase, true);

$whole = intdiv(strlen($plain), 8) * 8;
$cipher = openssl_encrypt(substr($plain, 0, $whole), 'bf-cbc', $key,
                          OPENSSL_RAW_DATA | OPENSSL_ZERO_PADDING, $iv);
if ($cipher === false) { fwrite(STDERR, openssl_error_string() . "\n"); exit(1); }
// The tail: the last chaining value enciphered, XORed with the remaining bytes.
$chain = $whole > 0 ? substr($cipher, -8) : $iv;
$stream = openssl_encrypt($chain, 'bf-ecb', $key, OPENSSL_RAW_DATA | OPENSSL_ZERO_PADDING);
$tail = substr($plain, $whole) ^ substr($stream, 0, strlen($plain) - $whole);
echo $salt . $iv . $cipher . $tail;
