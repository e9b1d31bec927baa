// OpenVPN driver: configuration screening and the server's port.
#pragma once
