// module zel_qsl
