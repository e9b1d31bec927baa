// Xray-core and sing-box driver: document screening and the proxy server's address and port.
#pragma once
